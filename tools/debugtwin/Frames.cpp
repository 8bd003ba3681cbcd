// The call frame information of a shipped image, worked out from its code
// (see Frames.h). The instructions come from LLVM's disassembler, the one the
// toolchain that built the images ships.
#include "Frames.h"

#include <llvm-c/Disassembler.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

extern "C" {
// Declared here so that only the x86 target is registered with LLVM; the Disassembler constructor
// calls all three before LLVMCreateDisasm.
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86Disassembler();
}

namespace frames {

using image::Bytes;
using image::Failure;
using image::Hex;
using image::PeImage;

namespace {

// The PE machine value of IA-32 images; ArchOf takes any other machine as x86-64.
constexpr uint16_t kMachineI386 = 0x14C;

// The frame at one instruction: how far the stack pointer lies below the
// return address, and where each pushed callee-saved register sits (its
// depth just after its push).
struct Frame {
  // Bytes the stack pointer lies below the return address: 0 at entry, so the CFA is the stack
  // pointer plus Depth plus one word.
  int64_t Depth = 0;
  // Only a register's first push is recorded (see Step), so pushing it again as scratch does not
  // move its slot.
  std::map<int, int64_t> Saved; // DWARF register number -> depth of its slot
  // Both fields count: Walk and Branch use this to find paths that disagree, and DebugFrame uses
  // it to skip rows that change nothing.
  bool operator==(const Frame &O) const { return Depth == O.Depth && Saved == O.Saved; }
  bool operator!=(const Frame &O) const { return !(*this == O); }
};

// Word is the address size (4 or 8). ReturnColumn and StackRegister are the DWARF numbers of the
// instruction pointer and stack pointer. Sp is the stack pointer's AT&T name, matched against an
// instruction's last operand.
struct Arch {
  bool X64;
  unsigned Word;
  int ReturnColumn;
  int StackRegister;
  std::string Sp;
  std::map<std::string, int> CalleeSaved; // AT&T name -> DWARF number
  // The DWARF numbers of the registers a call does not preserve: in any
  // frame but the innermost, their values are not the caller's.
  std::vector<int> CallClobbered;
};

// Builds the description of the image's architecture; every machine value but kMachineI386 gets
// the x86-64 one.
Arch ArchOf(const PeImage &Image) {
  if (Image.Machine == kMachineI386) {
    // EAX, ECX, EDX.
    return {false, 4, 8, 4, "%esp", {{"%ebx", 3}, {"%ebp", 5}, {"%esi", 6}, {"%edi", 7}}, {0, 1, 2}};
  }
  // The Microsoft x64 convention: RAX, RDX, RCX, R8-R11 and XMM0-XMM5 (17-22).
  return {true,
          8,
          16,
          7,
          "%rsp",
          {{"%rbx", 3}, {"%rsi", 4}, {"%rdi", 5}, {"%rbp", 6}, {"%r12", 12}, {"%r13", 13}, {"%r14", 14}, {"%r15", 15}},
          {0, 1, 2, 8, 9, 10, 11, 17, 18, 19, 20, 21, 22}};
}

// Length 0 means the bytes decode to no instruction; Mnemonic and Operands are then empty.
struct Instruction {
  unsigned Length = 0;
  std::string Mnemonic;
  std::vector<std::string> Operands;
};

// Operands split at the commas outside parentheses: "40(%rsp)", "(%rdx,%rcx,4)".
std::vector<std::string> SplitOperands(const std::string &Text) {
  // Spaces and tabs are dropped, so " 40(%rsp), %rax" gives "40(%rsp)" and "%rax"; empty text
  // gives no operands.
  std::vector<std::string> Out;
  std::string Current;
  int Nesting = 0;
  for (char C : Text) {
    // The disassembler's trailing remark is not an operand; stopping here keeps "$0xFC4" as the
    // last operand.
    if (C == '#') {
      break; // "# imm = 0xFC4"
    }
    if (C == '(') {
      Nesting++;
    } else if (C == ')') {
      Nesting--;
    }
    if (C == ',' && Nesting == 0) {
      Out.push_back(Current);
      Current.clear();
    } else if (C != ' ' && C != '\t') {
      Current += C;
    }
  }
  if (!Current.empty()) {
    Out.push_back(Current);
  }
  return Out;
}

class Disassembler {
public:
  explicit Disassembler(bool X64) {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    // No symbol lookup callbacks are given, so operands print as plain numbers, which Immediate
    // and the lea pattern in Step rely on.
    Context = LLVMCreateDisasm(X64 ? "x86_64-unknown-windows" : "i686-unknown-windows", nullptr, 0, nullptr, nullptr);
    if (Context == nullptr) {
      throw Failure{"LLVM has no x86 disassembler here"};
    }
  }
  // Copying is deleted so that the one context is disposed exactly once.
  ~Disassembler() { LLVMDisasmDispose(Context); }
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;

  // Decodes one instruction at Address from at most Size bytes. "\tsubq\t$0x28, %rsp" gives
  // mnemonic "subq" and operands "$0x28" and "%rsp"; AT&T order puts the destination last.
  Instruction At(const uint8_t *Code, size_t Size, uint64_t Address) {
    char Text[256] = {};
    Instruction I;
    I.Length = (unsigned)LLVMDisasmInstruction(Context, const_cast<uint8_t *>(Code), Size, Address, Text, sizeof Text);
    if (I.Length == 0) {
      return I;
    }
    std::string Line(Text);
    size_t Start = Line.find_first_not_of(" \t");
    size_t End = Line.find_first_of(" \t", Start);
    I.Mnemonic = Line.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    // These prefixes print as their own word, so the mnemonic after them is the one Step
    // classifies.
    if (I.Mnemonic == "rep" || I.Mnemonic == "lock" || I.Mnemonic == "notrack") {
      size_t Next = Line.find_first_not_of(" \t", End);
      End = Line.find_first_of(" \t", Next);
      I.Mnemonic = Line.substr(Next, End == std::string::npos ? std::string::npos : End - Next);
    }
    // End is npos when the instruction has no operands.
    if (End != std::string::npos) {
      I.Operands = SplitOperands(Line.substr(End));
    }
    return I;
  }

private:
  LLVMDisasmContextRef Context;
};

bool StartsWith(const std::string &S, const char *Prefix) { return S.rfind(Prefix, 0) == 0; }

// Base 0 accepts hex and signed decimal: "$0x28" gives 40 and "$-8" gives -8. A lone "$" or any
// trailing text gives nothing.
std::optional<int64_t> Immediate(const std::string &Operand) {
  if (Operand.size() < 2 || Operand[0] != '$') {
    return std::nullopt;
  }
  char *End = nullptr;
  long long Value = std::strtoll(Operand.c_str() + 1, &End, 0);
  if (*End != 0) {
    return std::nullopt;
  }
  return Value;
}

// The target of a direct branch: its displacement is the instruction's last
// byte (short forms, two bytes long) or last four bytes.
uint64_t BranchTarget(const uint8_t *Code, uint64_t Address, unsigned Length) {
  // For example, a two-byte jump at 0x1000 with displacement byte 0xFE gives 0x1000 + 2 - 2 =
  // 0x1000, a jump to itself.
  int64_t Displacement;
  if (Length == 2) {
    Displacement = (int8_t)Code[1];
  } else {
    int32_t D;
    std::memcpy(&D, Code + Length - 4, 4);
    Displacement = D;
  }
  return Address + Length + Displacement;
}

// Follows one function's stack pointer from its first byte to its end in address order. The frame
// is carried along fall-through, and every branch target's frame is recorded in Expected for when
// the sweep reaches it.
class FunctionFrames {
public:
  FunctionFrames(const Arch &A, Disassembler &D, const uint8_t *Code, uint64_t Start, uint64_t Size,
                 const std::string &Name)
      : A(A), D(D), Code(Code), Start(Start), End(Start + Size), Name(Name) {}

  // The frame at each instruction, in address order.
  std::vector<std::pair<uint64_t, Frame>> Walk() {
    // Current is the frame after the previous instruction. Fallback is the frame given to code no
    // seen branch reaches. RunStart is the frame before the latest run of pops and stack frees.
    Frame Current, Fallback, RunStart;
    bool Falls = true, InRun = false, Unsure = false;
    // The sweep only moves forward, so a backward branch is checked against Rows, and a forward
    // one through Expected.
    for (uint64_t At = Start; At < End;) {
      const uint8_t *Bytes = Code + (At - Start);
      Instruction I = D.At(Bytes, End - At, At);
      Frame In;
      auto Known = Expected.find(At);
      if (Falls) {
        In = Current;
        // A forward branch already fixed this address's frame; fall-through must bring the same
        // one.
        if (Known != Expected.end() && Known->second != In) {
          Fail(At, "is reached with two different frames");
        }
      } else if (Known != Expected.end()) {
        In = Known->second;
        Unsure = false;
      } else {
        // Reached by no branch seen so far: a jump table's target, or
        // data (the tables themselves) after the function's code.
        In = Fallback;
        Unsure = true;
      }
      if (I.Length == 0) {
        if (Unsure) {
          break;
        }
        Fail(At, "is no instruction the disassembler knows");
      }
      Frame Out = In;
      bool Terminates = false, Unwinding = false;
      std::string Why = Step(I, Bytes, At, Out, Terminates, Unwinding);
      if (!Why.empty()) {
        if (Unsure) {
          break; // the bytes after the last instruction a branch reaches are data
        }
        Fail(At, Why);
      }
      // Each row holds the frame on entry to its instruction, which is what the CFA row at that
      // address describes.
      Rows.push_back({At, In});
      // For "pop %rsi; pop %rbx; ret", RunStart is the frame before "pop %rsi". The ret then makes
      // that frame the Fallback, so unreached code after an epilogue gets the frame the epilogue
      // started from.
      if (Unwinding && !InRun) {
        RunStart = In;
        InRun = true;
      } else if (!Unwinding) {
        if (Terminates) {
          // After an indirect jump with a frame (a jump table), its targets share the jump's own
          // frame.
          Fallback = IndirectJump ? In : InRun ? RunStart : In;
        }
        InRun = false;
      }
      // This is cleared after every instruction, so only a jump just before a terminator can set
      // Fallback to In.
      IndirectJump = false;
      Current = Out;
      Falls = !Terminates;
      At += I.Length;
    }
    return Rows;
  }

private:
  [[noreturn]] void Fail(uint64_t At, const std::string &Why) {
    throw Failure{"the instruction at RVA " + Hex(At) + " in " + Name + " " + Why +
                  ": its call frames cannot be described"};
  }

  // A target outside the function is a tail call and needs an empty frame. A target already swept
  // must match its row, and a target ahead must match any earlier branch to it.
  void Branch(uint64_t At, uint64_t Target, const Frame &F) {
    if (Target < Start || Target >= End) {
      if (F.Depth != 0) {
        Fail(At, "leaves the function with " + std::to_string(F.Depth) + " bytes on the stack");
      }
      return; // a tail call
    }
    // Linear in the rows swept so far, once per backward or forward branch.
    for (const auto &[Row, Seen] : Rows) {
      if (Row == Target && Seen != F) {
        Fail(At, "branches back to " + Hex(Target) + " with another frame than it has");
      }
    }
    auto [It, New] = Expected.insert({Target, F});
    if (!New && It->second != F) {
      Fail(At, "branches to " + Hex(Target) + " with another frame than another branch does");
    }
  }

  // Out: the frame after the instruction. Returns why the frame cannot be
  // followed, or "".
  std::string Step(const Instruction &I, const uint8_t *Bytes, uint64_t At, Frame &Out, bool &Terminates,
                   bool &Unwinding) {
    const std::string &M = I.Mnemonic;
    const std::vector<std::string> &Ops = I.Operands;
    std::string Last = Ops.empty() ? "" : Ops.back();
    if (StartsWith(M, "push")) {
      // A push of an immediate or memory operand also deepens the frame; only a callee-saved
      // register gets a slot.
      Out.Depth += M == "pushw" ? 2 : A.Word;
      auto Reg = Ops.size() == 1 ? A.CalleeSaved.find(Ops[0]) : A.CalleeSaved.end();
      if (Reg != A.CalleeSaved.end() && Out.Saved.count(Reg->second) == 0) {
        Out.Saved[Reg->second] = Out.Depth;
      }
      return "";
    }
    if (StartsWith(M, "pop")) {
      auto Reg = Ops.size() == 1 ? A.CalleeSaved.find(Ops[0]) : A.CalleeSaved.end();
      if (Reg != A.CalleeSaved.end()) {
        auto Slot = Out.Saved.find(Reg->second);
        // The slot is forgotten only when the register is popped from that same slot; popping it
        // from elsewhere keeps the saved location.
        if (Slot != Out.Saved.end() && Slot->second == Out.Depth) {
          Out.Saved.erase(Slot);
        }
      }
      Out.Depth -= M == "popw" ? 2 : A.Word;
      Unwinding = true;
      return Out.Depth < 0 ? "pops the return address" : "";
    }
    if (StartsWith(M, "ret")) {
      Terminates = true;
      // "ret $n", or a return with Depth not 0, stops the build.
      return Out.Depth == 0 && Ops.empty() ? "" : "returns with its frame still on the stack";
    }
    if (M == "hlt" || M == "ud2" || M == "int3") {
      Terminates = true;
      return "";
    }
    if (M == "jmp" || M == "jmpq" || M == "jmpl") {
      Terminates = true;
      // In AT&T syntax an indirect target starts with '*'.
      if (!Ops.empty() && Ops[0][0] == '*') {
        IndirectJump = Out.Depth != 0; // a jump table (or, with no frame, a tail call)
        return "";
      }
      Branch(At, BranchTarget(Bytes, At, I.Length), Out);
      return "";
    }
    // All remaining 'j' mnemonics are conditional jumps, which, like loop, also fall through, so
    // Terminates stays false.
    if (M[0] == 'j' || StartsWith(M, "loop")) {
      Branch(At, BranchTarget(Bytes, At, I.Length), Out);
      return "";
    }
    // The stack pointer is the destination, since AT&T writes the destination last.
    if (Last == A.Sp) {
      std::optional<int64_t> Value = Ops.size() == 2 ? Immediate(Ops[0]) : std::nullopt;
      if ((M == "subq" || M == "subl") && Value) {
        Out.Depth += *Value;
        return "";
      }
      if ((M == "addq" || M == "addl") && Value) {
        Out.Depth -= *Value;
        Unwinding = true;
        return Out.Depth < 0 ? "frees the return address" : "";
      }
      if ((M == "leaq" || M == "leal") && Ops.size() == 2) {
        std::smatch Match;
        // Matches "(%rsp)", "16(%rsp)" or "-0x20(%esp)". For example, "leaq 0x28(%rsp), %rsp" at
        // Depth 0x28 gives Depth 0.
        static const std::regex Relative(R"(^(-?(?:0x[0-9a-f]+|[0-9]+))?\((%[re]sp)\)$)");
        if (std::regex_match(Ops[0], Match, Relative) && Match[2] == A.Sp) {
          Out.Depth -= Match[1].matched ? std::strtoll(Match[1].str().c_str(), nullptr, 0) : 0;
          Unwinding = true;
          return Out.Depth < 0 ? "frees the return address" : "";
        }
      }
      // These only read the stack pointer.
      if (StartsWith(M, "cmp") || StartsWith(M, "test")) {
        return "";
      }
      // Any other write, such as a mov into the stack pointer or an and that aligns it, stops the
      // build.
      return "moves the stack pointer in a way that is not followed (" + M + ")";
    }
    // Reached only when the stack pointer is not the last operand, yet any enter, leave, xchgq or
    // xchgl stops the build.
    if (StartsWith(M, "enter") || StartsWith(M, "leave") || M == "xchgq" || M == "xchgl") {
      return "builds a frame that is not followed (" + M + ")";
    }
    // Everything else, including call (whose push the callee's return undoes), leaves the frame as
    // it was.
    return "";
  }

  // References: the caller's Arch and Disassembler must outlive Walk; DebugFrame's locals do.
  const Arch &A;
  Disassembler &D;
  const uint8_t *Code;
  uint64_t Start, End;
  std::string Name;
  // The frame each forward branch target must have, keyed by RVA; the first branch to a target
  // sets it.
  std::map<uint64_t, Frame> Expected;
  std::vector<std::pair<uint64_t, Frame>> Rows;
  bool IndirectJump = false;
};

// For example, 300 gives 0xAC 0x02.
void Uleb(Bytes &Out, uint64_t Value) {
  do {
    uint8_t Byte = Value & 0x7F;
    Value >>= 7;
    Out.push_back(Byte | (Value != 0 ? 0x80 : 0));
  } while (Value != 0);
}

// For example, -8 gives the single byte 0x78: its bit 6 is set and the rest is -1, so no more
// bytes follow.
void Sleb(Bytes &Out, int64_t Value) {
  bool More = true;
  while (More) {
    uint8_t Byte = Value & 0x7F;
    Value >>= 7;
    More = !((Value == 0 && (Byte & 0x40) == 0) || (Value == -1 && (Byte & 0x40) != 0));
    Out.push_back(Byte | (More ? 0x80 : 0));
  }
}

// Little-endian, Size bytes.
void Put(Bytes &Out, uint64_t Value, unsigned Size) {
  for (unsigned Index = 0; Index < Size; Index++) {
    Out.push_back((uint8_t)(Value >> (8 * Index)));
  }
}

// One CIE or FDE: its length word, then Body padded with DW_CFA_nop to the
// address size.
void Entry(Bytes &Out, Bytes Body, unsigned Word) {
  // The 4-byte length word plus the body must be a multiple of Word. With Word 8, a 21-byte body
  // gets 3 nops, giving 32 bytes in all.
  while ((Body.size() + 4) % Word != 0) {
    Body.push_back(0); // DW_CFA_nop
  }
  // The length counts the body only, not the length word itself.
  Put(Out, Body.size(), 4);
  Out.insert(Out.end(), Body.begin(), Body.end());
}

} // namespace

std::vector<MapSymbol> LinkMapSymbols(const std::string &MapText) {
  // A line such as " 0001:00000010  ?Name@@...  " gives section 1, offset 0x10 and the name;
  // whitespace must follow the name.
  static const std::regex Line(R"(^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s)");
  std::vector<MapSymbol> Out;
  std::istringstream In(MapText);
  bool InSymbols = false;
  for (std::string L; std::getline(In, L);) {
    // Once either heading is seen, every later line that matches counts, even under other
    // headings.
    if (L.find("Publics by Value") != std::string::npos || L.find("Static symbols") != std::string::npos) {
      InSymbols = true;
    }
    std::smatch M;
    if (InSymbols && std::regex_search(L, M, Line)) {
      Out.push_back({(unsigned)std::strtoul(M[1].str().c_str(), nullptr, 16),
                     (uint32_t)std::strtoul(M[2].str().c_str(), nullptr, 16), M[3].str()});
    }
  }
  return Out;
}

std::vector<Function> FromLinkMap(const std::string &MapText, const PeImage &Image) {
  if (Image.Sections.empty() || Image.Sections[0].Name != ".text") {
    throw Failure{"the image's first section is not .text"};
  }
  const image::Section &Text = Image.Sections[0];
  std::map<uint32_t, std::string> Starts;
  for (const MapSymbol &S : LinkMapSymbols(MapText)) {
    // Section 1 is .text, as checked above; symbols past its virtual size are dropped.
    if (S.Section == 1 && S.Offset < Text.VirtualSize) {
      // Starts is sorted by RVA; for two symbols at one address, emplace keeps the first name.
      Starts.emplace(Text.VirtualAddress + S.Offset, S.Name);
    }
  }
  if (Starts.empty()) {
    throw Failure{"the link map names no function in .text"};
  }
  std::vector<Function> Out;
  for (auto It = Starts.begin(); It != Starts.end(); ++It) {
    auto Next = std::next(It);
    // Each function runs to the next symbol's address. For example, symbols at 0x1000 and 0x1040
    // give the first a size of 0x40; the last runs to the end of .text's virtual size.
    uint32_t End = Next == Starts.end() ? Text.VirtualAddress + Text.VirtualSize : Next->first;
    Out.push_back({It->first, End - It->first, It->second});
  }
  return Out;
}

Bytes DebugFrame(const PeImage &Image, const std::vector<Function> &Functions) {
  Arch A = ArchOf(Image);
  Disassembler D(A.X64);
  // This assumes .text is the first section, as FromLinkMap checks.
  const image::Section &Text = Image.Sections[0];
  unsigned W = A.Word;

  Bytes Out;
  {
    Bytes Cie;
    // 0xFFFFFFFF marks a CIE in the 32-bit .debug_frame format.
    Put(Cie, 0xFFFFFFFF, 4); // a CIE
    Cie.push_back(1);        // version
    Cie.push_back(0);        // no augmentation
    Uleb(Cie, 1);            // code alignment
    // A data alignment of minus one word makes DW_CFA_offset's operand 1 mean CFA - word.
    Sleb(Cie, -(int64_t)W);  // data alignment
    Cie.push_back((uint8_t)A.ReturnColumn);
    Cie.push_back(0x0C); // DW_CFA_def_cfa: the stack pointer plus one word
    Uleb(Cie, A.StackRegister);
    Uleb(Cie, W);
    Cie.push_back(0x80 | A.ReturnColumn); // DW_CFA_offset: the return address at CFA - word
    Uleb(Cie, 1);
    // What a call does not preserve is not known in the caller: without this
    // a debugger takes those registers as preserved and shows an outer
    // frame's arguments with the innermost frame's values.
    for (int Register : A.CallClobbered) {
      Cie.push_back(0x07); // DW_CFA_undefined
      Uleb(Cie, (uint64_t)Register);
    }
    Entry(Out, Cie, W);
  }
  for (const Function &F : Functions) {
    // The code is read from the file, so the bound is the raw size.
    if (F.Rva < Text.VirtualAddress || F.Rva + (uint64_t)F.Size > Text.VirtualAddress + Text.SizeOfRawData) {
      throw Failure{F.Name + " lies outside .text"};
    }
    const uint8_t *Code = Image.Data.data() + Text.PointerToRawData + (F.Rva - Text.VirtualAddress);
    std::vector<std::pair<uint64_t, Frame>> Rows = FunctionFrames(A, D, Code, F.Rva, F.Size, F.Name).Walk();

    Bytes Fde;
    // The CIE pointer is offset 0 of .debug_frame, where the single CIE was just written.
    Put(Fde, 0, 4); // the CIE at offset 0
    Put(Fde, Image.ImageBase + F.Rva, W);
    Put(Fde, F.Size, W);
    // A default Frame is the CIE's own state (Depth 0, nothing saved), so the entry row emits
    // nothing.
    Frame Last;
    uint64_t LastAt = F.Rva;
    for (const auto &[At, Now] : Rows) {
      if (Now == Last) {
        continue;
      }
      uint64_t Delta = At - LastAt;
      // The code alignment is 1, so Delta is in bytes. Deltas below 64 go in the opcode's low six
      // bits (5 gives 0x45); larger ones use the 1-, 2- or 4-byte forms.
      if (Delta < 0x40) {
        Fde.push_back((uint8_t)(0x40 | Delta)); // DW_CFA_advance_loc
      } else if (Delta <= 0xFF) {
        Fde.push_back(0x02);
        Put(Fde, Delta, 1);
      } else if (Delta <= 0xFFFF) {
        Fde.push_back(0x03);
        Put(Fde, Delta, 2);
      } else {
        Fde.push_back(0x04);
        Put(Fde, Delta, 4);
      }
      LastAt = At;
      if (Now.Depth != Last.Depth) {
        Fde.push_back(0x0E); // DW_CFA_def_cfa_offset
        // The CFA offset is Depth plus the return address. For example, after one push on x86-64,
        // Depth 8 gives 16.
        Uleb(Fde, (uint64_t)(Now.Depth + W));
      }
      for (const auto &[Reg, Slot] : Last.Saved) {
        if (Now.Saved.count(Reg) == 0) {
          // The register goes back to the CIE's rule for it; DWARF numbers up to 15 fit the
          // opcode's six bits.
          Fde.push_back((uint8_t)(0xC0 | Reg)); // DW_CFA_restore
        }
      }
      for (const auto &[Reg, Slot] : Now.Saved) {
        auto Before = Last.Saved.find(Reg);
        if (Before == Last.Saved.end() || Before->second != Slot) {
          Fde.push_back((uint8_t)(0x80 | Reg)); // DW_CFA_offset, factored by the word
          // A slot at Depth Slot lies at CFA - (Slot + W). The first push on x86-64 (Slot 8) gives
          // CFA - 16, so the factored operand is 2.
          Uleb(Fde, (uint64_t)((Slot + W) / W));
        }
      }
      Last = Now;
    }
    Entry(Out, Fde, W);
  }
  return Out;
}

} // namespace frames
