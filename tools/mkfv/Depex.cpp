// Compiles the text form of a dependency expression into its opcodes.
#include "Depex.h"

#include "Guid.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace mkfv {

namespace {

// Opcodes are numbered in declaration order from 0, and each word compiles to one byte holding its
// opcode's value.
enum Opcode : uint8_t { kBefore = 0, kAfter, kPush, kAnd, kOr, kNot, kTrue, kFalse, kEnd, kSor };

// One word of the text form: its spelling, its opcode, whether a 16-byte GUID operand follows it,
// and whether only a DXE expression may use it.
struct Word {
  const char *Text;
  Opcode Code;
  bool TakesGuid;
  bool DxeOnly;
};

// Spellings are upper case and unique, so LookUp upper-cases the input and takes the single match.
const Word kWords[] = {
    {"BEFORE", kBefore, true, true}, {"AFTER", kAfter, true, true}, {"PUSH", kPush, true, false},
    {"AND", kAnd, false, false},     {"OR", kOr, false, false},     {"NOT", kNot, false, false},
    {"TRUE", kTrue, false, false},   {"FALSE", kFalse, false, false}, {"END", kEnd, false, false},
    {"SOR", kSor, false, true},
};

// Each line is cut at its first '#', so a comment runs only to the end of its line. A line without
// '#' is kept whole, since substr(0, npos) takes everything. The remaining text splits on white
// space.
std::vector<std::string> SplitWords(const std::string &Text) {
  std::vector<std::string> Words;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream In(Line.substr(0, Line.find('#')));
    std::string Item;
    while (In >> Item) {
      Words.push_back(Item);
    }
  }
  return Words;
}

// Matching ignores case, so "push" finds PUSH. A DXE-only word in a PEI expression, or an unknown
// word, throws.
const Word &LookUp(const std::string &Item, DepexPhase Phase) {
  std::string Upper = Item;
  std::transform(Upper.begin(), Upper.end(), Upper.begin(), [](unsigned char C) { return (char)std::toupper(C); });
  for (const Word &W : kWords) {
    if (Upper == W.Text) {
      if (W.DxeOnly && Phase == DepexPhase::Pei) {
        throw image::Failure{std::string("dependency expression: ") + W.Text +
                             " is for DXE drivers; a PEI module's expression cannot hold it"};
      }
      return W;
    }
  }
  throw image::Failure{"dependency expression: unknown word '" + Item +
                       "' (expected PUSH, AND, OR, NOT, TRUE, FALSE, END, BEFORE, AFTER or SOR)"};
}

} // namespace

// The opcode byte is emitted first, then any GUID bytes. Depth tracks how many values the
// dispatcher's stack would hold, and the function returns only at an END that is last and leaves
// one value.
image::Bytes CompileDepex(const std::string &Text, DepexPhase Phase) {
  const std::vector<std::string> Items = SplitWords(Text);
  auto Fail = [](const std::string &What) { throw image::Failure{"dependency expression: " + What}; };
  if (Items.empty()) {
    Fail("empty; write at least TRUE END");
  }
  image::Bytes Code;
  size_t Depth = 0; // values the dispatcher would hold on its stack
  for (size_t Index = 0; Index < Items.size(); Index++) {
    const Word &W = LookUp(Items[Index], Phase);
    const std::string Where = " (word " + std::to_string(Index + 1) + ")";
    Code.push_back(W.Code);
    if (W.TakesGuid) {
      if (Index + 1 == Items.size()) {
        Fail(std::string(W.Text) + " needs a GUID after it" + Where);
      }
      // The operand is consumed here, so Index skips it. A word that is no GUID throws from
      // ParseGuid.
      Guid Operand = ParseGuid(Items[++Index]);
      Code.insert(Code.end(), Operand.Bytes.begin(), Operand.Bytes.end());
    }
    switch (W.Code) {
    case kBefore:
    case kAfter:
      // Index has already moved past the GUID, so 1 means the word came first. With three words,
      // any third word but END either fails its own check or ends the loop without END.
      if (Index != 1 || Items.size() != 3) {
        Fail(std::string(W.Text) + " <guid> must be the whole expression, followed only by END" + Where);
      }
      Depth++;
      break;
    // SOR pushes nothing, so "SOR TRUE END" reaches END with Depth 1.
    case kSor:
      if (Index != 0) {
        Fail("SOR must be the first word" + Where);
      }
      break;
    case kPush:
    case kTrue:
    case kFalse:
      Depth++;
      break;
    case kAnd:
    case kOr:
      if (Depth < 2) {
        Fail(std::string(W.Text) + " needs two values before it" + Where);
      }
      Depth--;
      break;
    // NOT replaces the top value, so Depth is unchanged.
    case kNot:
      if (Depth < 1) {
        Fail("NOT needs a value before it" + Where);
      }
      break;
    case kEnd:
      if (Index + 1 != Items.size()) {
        Fail("END must be the last word" + Where);
      }
      // For example, "PUSH a PUSH b END" reaches END with 2 and fails; inserting AND brings Depth
      // back to 1.
      if (Depth != 1) {
        Fail("END is reached with " + std::to_string(Depth) +
             " values; the expression must leave exactly one (combine them with AND or OR)");
      }
      return Code;
    }
  }
  // This is reached when the last word is not END, as in "TRUE" alone.
  Fail("does not end with END");
  return Code;
}

} // namespace mkfv
