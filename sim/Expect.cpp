// Reading a board's expectations and checking them against its boots.
#include "sim/Expect.h"

#include "GuidText.h"
#include "HexText.h"
#include "sim/Board.h"

#include "S3Records.h"

#include <algorithm>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {

// Every End value. ParseBoot matches the end text against each one's EndName; text that matches
// none leaves End empty and is rejected.
const BootRecord::End kEnds[] = {BootRecord::End::Completed, BootRecord::End::Reset, BootRecord::End::Halted,
                                 BootRecord::End::DeadLoop, BootRecord::End::Fault};

// The debug channels as the log names them: the I/O UART, the debug-trap
// port, and the memory-mapped UART and post-code port at the address or
// port the board gives them ("serial mmio 0xFEDC9000", "post code 0x80").
bool IsChannelName(const std::string &Name) {
  // The two channels with fixed names.
  if (Name == "serial 0x3F8" || Name == "debug trap") {
    return true;
  }
  for (const char *Prefix : {"serial mmio 0x", "post code 0x"}) {
    std::string Start = Prefix;
    // After the prefix, 1 to 16 uppercase hex digits with no leading zero, except a lone "0". So
    // "post code 0x80" passes, while "post code 0x080", "post code 0x" and "serial mmio
    // 0xfedc9000" fail, which keeps keys spelled as the log spells them.
    if (Name.rfind(Start, 0) == 0 && Name.size() > Start.size() && Name.size() <= Start.size() + 16 &&
        Name.find_first_not_of("0123456789ABCDEF", Start.size()) == std::string::npos &&
        (Name[Start.size()] != '0' || Name.size() == Start.size() + 1)) {
      return true;
    }
  }
  return false;
}

using text::GuidText;
using text::Hex;

std::string BytesOrNone(const std::vector<uint8_t> &Bytes) {
  // "(none)" keeps an empty byte list readable in a failure message.
  return Bytes.empty() ? "(none)" : text::HexBytes(Bytes);
}

// Quotes text for a message, cut to a readable length.
std::string Quoted(const std::string &Text, size_t Limit = 160) {
  std::string Out = "\"";
  // Stops after Limit characters of input. Escapes can make the result longer than Limit.
  for (size_t Index = 0; Index < Text.size() && Index < Limit; Index++) {
    unsigned char C = (unsigned char)Text[Index];
    if (C == '\n') {
      Out += "\\n";
    } else if (C == '\r') {
      Out += "\\r";
    } else if (C == '"' || C == '\\') {
      Out += '\\';
      Out += (char)C;
    } else if (C < 0x20 || C >= 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", C);
      Out += Escape;
    } else {
      Out += (char)C;
    }
  }
  // When the text is cut, "..." goes after the closing quote.
  return Out + (Text.size() > Limit ? "\"..." : "\"");
}

// Token names belong to the board format: resolve a key the way its tokens
// section does, so that both accept the same names and numbers.
uint64_t TokenNumber(const JsonReader &R, const std::string &Key, const std::string &Path) {
  try {
    // Builds the tokens section {"tokens":{Key:0}}, parses it with the board parser and takes the
    // number of its only token. A parse error is reported at the expectation's own path instead.
    return ParseBoardDescription(R.File, json{{"tokens", {{Key, 0}}}}.dump()).Tokens.begin()->first;
  } catch (const DescriptionError &) {
    R.Fail(Path, "a token number or a token name like \"PcdBoardId\"");
  }
}

// One string, or an array of strings.
std::vector<std::string> Texts(const JsonReader &R, const json &Node, const std::string &Path) {
  // A single string becomes a one-element list.
  if (Node.is_string()) {
    return {Node.get<std::string>()};
  }
  if (!Node.is_array()) {
    R.Fail(Path, "a string or an array of strings");
  }
  std::vector<std::string> Out;
  for (size_t Index = 0; Index < Node.size(); Index++) {
    Out.push_back(R.String(Node[Index], Path + "[" + std::to_string(Index) + "]"));
  }
  return Out;
}

BootExpectation::MacList ParseMacList(const JsonReader &R, const json &Node, const std::string &Path) {
  BootExpectation::MacList Out;
  // Only the exact string "untouched" means untouched; any other value is read as bytes.
  if (Node.is_string() && Node.get<std::string>() == "untouched") {
    Out.Untouched = true;
  } else {
    Out.Bytes = R.Bytes(Node, Path);
  }
  return Out;
}

BootExpectation::SmmMessage ParseSmm(const JsonReader &R, const json &Node, const std::string &Path) {
  // Only these keys are allowed. Each is optional, and a field left out is not checked.
  R.Object(Node, Path, {"size", "guid", "length", "request", "record"});
  BootExpectation::SmmMessage Out;
  if (Node.contains("size")) {
    Out.Size = R.Unsigned(Node["size"], Path + ".size");
  }
  if (Node.contains("guid")) {
    Out.Guid = R.Guid(Node["guid"], Path + ".guid");
  }
  if (Node.contains("length")) {
    Out.Length = R.Unsigned(Node["length"], Path + ".length");
  }
  if (Node.contains("request")) {
    Out.Request = R.Unsigned(Node["request"], Path + ".request", 0xFFFFFFFF);
  }
  if (Node.contains("record")) {
    const json &Record = Node["record"];
    // A string beginning with "Pcd" is a token name, and the expected record becomes that token's
    // value when the check runs. Anything else, a numeric string included, must be a number.
    if (Record.is_string() && Record.get<std::string>().rfind("Pcd", 0) == 0) {
      Out.RecordKey = Record.get<std::string>();
      Out.RecordToken = TokenNumber(R, Out.RecordKey, Path + ".record");
    } else {
      Out.Record = R.Unsigned(Record, Path + ".record");
    }
  }
  return Out;
}

BootExpectation ParseBoot(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path,
           {"end", "haltCode", "tokens", "hiddenItems", "macListA", "macListB", "cmos", "debugText", "smmMessage",
            "log", "absent"});
  BootExpectation Out;
  if (Node.contains("end")) {
    std::string End = R.String(Node["end"], Path + ".end");
    // The End names are distinct, so at most one iteration sets Out.End.
    for (BootRecord::End How : kEnds) {
      if (End == EndName(How)) {
        Out.End = How;
      }
    }
    if (!Out.End) {
      R.Fail(Path + ".end", "\"completed\", \"reset\", \"halted\", \"dead loop\" or \"image fault\"");
    }
  }
  if (Node.contains("haltCode")) {
    Out.HaltCode = R.Unsigned(Node["haltCode"], Path + ".haltCode", 0xFFFFFFFF);
  }
  if (Node.contains("tokens")) {
    const json &Tokens = Node["tokens"];
    if (!Tokens.is_object()) {
      R.Fail(Path + ".tokens", "an object of token to value");
    }
    // nlohmann::json keeps object keys sorted, so the tokens are stored and checked in key order.
    // Each keeps its key for messages.
    for (auto It = Tokens.begin(); It != Tokens.end(); ++It) {
      std::string Item = Path + ".tokens." + It.key();
      Out.Tokens.push_back({It.key(), TokenNumber(R, It.key(), Item), R.Unsigned(It.value(), Item)});
    }
  }
  if (Node.contains("hiddenItems")) {
    const json &Items = Node["hiddenItems"];
    R.Array(Items, Path + ".hiddenItems");
    // The optional is set even for an empty array, so [] expects no hidden items at all, whereas
    // leaving the key out skips the check.
    Out.HiddenItems.emplace();
    for (size_t Index = 0; Index < Items.size(); Index++) {
      Out.HiddenItems->push_back(R.Unsigned(Items[Index], Path + ".hiddenItems[" + std::to_string(Index) + "]", 0xFFFF));
    }
  }
  if (Node.contains("macListA")) {
    Out.MacListA = ParseMacList(R, Node["macListA"], Path + ".macListA");
  }
  if (Node.contains("macListB")) {
    Out.MacListB = ParseMacList(R, Node["macListB"], Path + ".macListB");
  }
  if (Node.contains("cmos")) {
    const json &Bytes = Node["cmos"];
    if (!Bytes.is_object()) {
      R.Fail(Path + ".cmos", "an object of CMOS index to byte");
    }
    for (auto It = Bytes.begin(); It != Bytes.end(); ++It) {
      std::string Item = Path + ".cmos." + It.key();
      uint64_t Index = 0;
      try {
        // The key is a string, so it is wrapped in json to reuse R.Unsigned with the 0xFF limit.
        // That call's error is replaced by one about keys.
        Index = R.Unsigned(json(It.key()), Item, 0xFF);
      } catch (const DescriptionError &) {
        R.Fail(Item, "a CMOS index from 0 to 0xFF as the key");
      }
      // Two keys naming the same index, such as "16" and "0x10", share one entry, and the one
      // iterated later wins.
      Out.Cmos[(uint8_t)Index] = (uint8_t)R.Unsigned(It.value(), Item, 0xFF);
    }
  }
  if (Node.contains("debugText")) {
    const json &Channels = Node["debugText"];
    if (!Channels.is_object()) {
      R.Fail(Path + ".debugText", "an object of channel name (like \"serial 0x3F8\") to text");
    }
    for (auto It = Channels.begin(); It != Channels.end(); ++It) {
      std::string Item = Path + ".debugText." + It.key();
      if (!IsChannelName(It.key())) {
        R.Fail(Item, "a channel as the log names it: \"serial 0x3F8\", \"serial mmio 0x...\" (its base, like "
                     "0xFEDC9000), \"post code 0x...\" (its port, like 0x80) or \"debug trap\"");
      }
      // A channel may list several texts, and each must appear.
      Out.DebugText[It.key()] = Texts(R, It.value(), Item);
    }
  }
  if (Node.contains("smmMessage")) {
    Out.Smm = ParseSmm(R, Node["smmMessage"], Path + ".smmMessage");
  }
  if (Node.contains("log")) {
    Out.Log = Texts(R, Node["log"], Path + ".log");
  }
  if (Node.contains("absent")) {
    Out.Absent = Texts(R, Node["absent"], Path + ".absent");
  }
  return Out;
}

Expectations Parse(const JsonReader &R, const json &Node, const std::string &Path) {
  Expectations Out;
  // An array means one object per boot; an object checks only the last boot.
  if (Node.is_array()) {
    if (Node.empty()) {
      R.Fail(Path, "one object per boot (at least one)");
    }
    Out.PerBoot = true;
    for (size_t Index = 0; Index < Node.size(); Index++) {
      Out.Boots.push_back(ParseBoot(R, Node[Index], Path + "[" + std::to_string(Index) + "]"));
    }
  } else if (Node.is_object()) {
    Out.Boots.push_back(ParseBoot(R, Node, Path));
  } else {
    R.Fail(Path, "an object for the last boot, or an array of one object per boot");
  }
  return Out;
}

// ---- Checking ---------------------------------------------------------------

class Checker {
public:
  // Compares one expectation with one boot record and the board as it was after that boot.
  // Failures are appended, not thrown, so one run reports every mismatch.
  Checker(const BootExpectation &Expect, const BootRecord &Record, const Board &B, const LineNumbering &Numbering,
          std::vector<ExpectFailure> &Out)
      : E(Expect), Boot(Record), B(B), LineNumber(Numbering), Failures(Out) {}

  void Run() {
    // The order of these checks sets the order of failures in the report.
    CheckEnd();
    CheckTokens();
    CheckHiddenItems();
    CheckMacList("macListA", "list A", E.MacListA);
    CheckMacList("macListB", "list B", E.MacListB);
    for (const auto &[Index, Value] : E.Cmos) {
      if (B.Cmos[Index] != Value) {
        Fail("cmos." + Hex(Index), Hex(Value), Hex(B.Cmos[Index]));
      }
    }
    CheckDebugText();
    CheckSmm();
    CheckLog();
  }

private:
  // Each failure carries the boot's number.
  void Fail(const std::string &What, const std::string &Expected, const std::string &Seen) {
    Failures.push_back({Boot.Number, What, Expected, Seen});
  }

  // How the boot ended, with why when it stopped early: the halt code, or
  // what the image did.
  std::string EndSeen() const {
    std::string Seen = EndName(Boot.How);
    if (Boot.Halt) {
      Seen += " with code " + Hex(Boot.Halt->Code);
    }
    if (Boot.How == BootRecord::End::Fault) {
      // The text of the last image fault explains why the boot stopped.
      std::vector<Event> Faults = B.Log.Of(EventKind::ImageFault);
      if (!Faults.empty()) {
        Seen += ": " + Faults.back().Text;
      }
    }
    return Seen;
  }

  // The end and the halt code are checked separately. An expected halt code on a boot that did not
  // halt reports how that boot ended instead.
  void CheckEnd() {
    if (E.End && *E.End != Boot.How) {
      Fail("end", EndName(*E.End), EndSeen());
    }
    if (E.HaltCode) {
      if (!Boot.Halt) {
        Fail("haltCode", Hex(*E.HaltCode), std::string("no halt (the boot ended: ") + EndName(Boot.How) + ")");
      } else if (Boot.Halt->Code != *E.HaltCode) {
        Fail("haltCode", Hex(*E.HaltCode), Hex(Boot.Halt->Code));
      }
    }
  }

  void CheckTokens() {
    for (const BootExpectation::Token &T : E.Tokens) {
      // Compares against the board's PCD values at the end of the boot.
      uint64_t Seen = B.Pcd.Get(T.Number);
      if (Seen != T.Value) {
        Fail("tokens." + T.Key, Hex(T.Value), Hex(Seen));
      }
    }
  }

  // Compares hidden items as an ordered list with repeats, so expecting [3, 5] fails against [5,
  // 3].
  void CheckHiddenItems() {
    if (!E.HiddenItems) {
      return;
    }
    std::vector<uint64_t> Seen;
    for (const Event &Ev : B.Log.All()) {
      if (Ev.Kind == EventKind::SetupItemHidden) {
        Seen.push_back(Ev.Value);
      }
    }
    if (Seen != *E.HiddenItems) {
      Fail("hiddenItems", List(*E.HiddenItems), List(Seen));
    }
  }

  // For example, {3, 5} gives "[3, 5]".
  static std::string List(const std::vector<uint64_t> &Items) {
    std::string Out;
    for (uint64_t Item : Items) {
      Out += (Out.empty() ? "" : ", ") + std::to_string(Item);
    }
    return "[" + Out + "]";
  }

  void CheckMacList(const char *Key, const char *Name, const std::optional<BootExpectation::MacList> &Expect) {
    if (!Expect) {
      return;
    }
    // Only the last MacList event whose text starts with this list's name counts; earlier ones are
    // ignored.
    const Event *Last = nullptr;
    for (const Event &Ev : B.Log.All()) {
      if (Ev.Kind == EventKind::MacList && Ev.Text.rfind(Name, 0) == 0) {
        Last = &Ev;
      }
    }
    std::string Expected = Expect->Untouched ? "untouched" : BytesOrNone(Expect->Bytes);
    if (Last == nullptr) {
      Fail(Key, Expected, "no MAC list (nobody asked the board hooks for the MAC addresses)");
      return;
    }
    bool Untouched = Last->Text.find("untouched") != std::string::npos;
    std::string Seen = Untouched ? "untouched (" + BytesOrNone(Last->Bytes) + ")" : BytesOrNone(Last->Bytes);
    // Expecting untouched passes whenever the last event is untouched, whatever its bytes.
    // Expecting bytes needs an event that is not untouched and carries exactly those bytes.
    if (Expect->Untouched ? !Untouched : Untouched || Last->Bytes != Expect->Bytes) {
      Fail(Key, Expected, Seen);
    }
  }

  void CheckDebugText() {
    // A channel's DebugText events are joined in log order, so an expected text may span several
    // writes. Each text is searched in the whole, and their order is not checked.
    for (const auto &[Channel, Texts] : E.DebugText) {
      std::string All;
      for (const Event &Ev : B.Log.All()) {
        if (Ev.Kind == EventKind::DebugText && Ev.Text == Channel) {
          All.append(Ev.Bytes.begin(), Ev.Bytes.end());
        }
      }
      for (const std::string &Text : Texts) {
        if (All.find(Text) == std::string::npos) {
          Fail("debugText." + Channel, "text containing " + Quoted(Text),
               All.empty() ? "no text on that channel" : Quoted(All, 240));
        }
      }
    }
  }

  void CheckSmm() {
    if (!E.Smm) {
      return;
    }
    // Only the last SMM message is checked.
    const Event *Last = nullptr;
    for (const Event &Ev : B.Log.All()) {
      if (Ev.Kind == EventKind::SmmMessage) {
        Last = &Ev;
      }
    }
    if (Last == nullptr) {
      Fail("smmMessage", "a message", "no SMM message");
      return;
    }
    const BootExpectation::SmmMessage &S = *E.Smm;
    if (S.Size && *S.Size != Last->Bytes.size()) {
      Fail("smmMessage.size", std::to_string(*S.Size) + " bytes", std::to_string(Last->Bytes.size()) + " bytes");
    }
    // Size needs no decoding. The other fields need at least a whole S3SaveCommMessage header.
    bool AnyField = S.Guid || S.Length || S.Request || S.Record || S.RecordToken;
    if (!AnyField) {
      return;
    }
    if (Last->Bytes.size() < sizeof(S3SaveCommMessage)) {
      Fail("smmMessage", "a message of at least " + std::to_string(sizeof(S3SaveCommMessage)) + " bytes",
           std::to_string(Last->Bytes.size()) + " bytes: " + BytesOrNone(Last->Bytes));
      return;
    }
    S3SaveCommMessage M;
    // The bytes are copied into a struct rather than cast, so the vector's alignment does not
    // matter.
    std::memcpy(&M, Last->Bytes.data(), sizeof M);
    if (S.Guid && std::memcmp(&*S.Guid, &M.HeaderGuid, sizeof M.HeaderGuid) != 0) {
      Fail("smmMessage.guid", GuidText(*S.Guid), GuidText(M.HeaderGuid));
    }
    if (S.Length && *S.Length != M.MessageLength) {
      Fail("smmMessage.length", Hex(*S.Length), Hex(M.MessageLength));
    }
    if (S.Request && *S.Request != M.RequestCode) {
      Fail("smmMessage.request", Hex(*S.Request), Hex(M.RequestCode));
    }
    if (S.Record && *S.Record != M.PrivateData) {
      Fail("smmMessage.record", Hex(*S.Record), Hex(M.PrivateData));
    }
    // A record given by token name is compared with that token's value at the end of the boot.
    if (S.RecordToken && B.Pcd.Get(*S.RecordToken) != M.PrivateData) {
      Fail("smmMessage.record", "the value of " + S.RecordKey + " (" + Hex(B.Pcd.Get(*S.RecordToken)) + ")",
           Hex(M.PrivateData));
    }
  }

  // Log texts must match lines in order, each in a line after the previous match. Absent texts
  // must match no line at all.
  void CheckLog() {
    if (E.Log.empty() && E.Absent.empty()) {
      return;
    }
    std::vector<const Event *> Lines = LogEvents(B);
    auto Contains = [&](size_t Index, const std::string &Text) {
      return Describe(*Lines[Index]).find(Text) != std::string::npos;
    };
    // Lines are named by their number in the printed log when the caller
    // knows it, else by their place among the boot's event lines.
    auto Number = [&](size_t Index) {
      return std::to_string(LineNumber ? LineNumber(*Lines[Index]) : Index + 1);
    };
    size_t Next = 0; // the first line the next expected text may match
    for (const std::string &Text : E.Log) {
      size_t Index = Next;
      while (Index < Lines.size() && !Contains(Index, Text)) {
        Index++;
      }
      if (Index < Lines.size()) {
        Next = Index + 1;
        continue;
      }
      // On a miss, the lines before Next are searched to tell an out-of-order text from a missing
      // one.
      bool Earlier = false;
      for (size_t Before = 0; Before < Next && !Earlier; Before++) {
        Earlier = Contains(Before, Text);
      }
      std::string After = Next == 0 ? "" : Number(Next - 1);
      Fail("log", "a line containing " + Quoted(Text) + (Next == 0 ? "" : " after line " + After),
           Earlier ? "it appears only up to line " + After + ", out of order" : "no such line");
      return; // the texts after it are in order after a line that is missing
    }
    for (const std::string &Text : E.Absent) {
      for (size_t Index = 0; Index < Lines.size(); Index++) {
        if (Contains(Index, Text)) {
          Fail("absent", "no line containing " + Quoted(Text),
               "line " + Number(Index) + ": " + Quoted(Describe(*Lines[Index])));
          // One failure per absent text, at its first match.
          break;
        }
      }
    }
  }

  // Every member is a reference, so a Checker must not outlive the objects it was built from.
  const BootExpectation &E;
  const BootRecord &Boot;
  const Board &B;
  const LineNumbering &LineNumber;
  std::vector<ExpectFailure> &Failures;
};

} // namespace

void ParseExpectSection(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &) {
  // The parse here only validates the section at load time; the result is dropped and the
  // description is left unchanged.
  Parse(R, Node, Path);
}

std::optional<Expectations> ExpectationsOf(const BoardDescription &D) {
  // The section is parsed again from the stored document on each call.
  if (!D.Document.contains("expect")) {
    return std::nullopt;
  }
  return Parse(JsonReader(D.Name), D.Document["expect"], "$.expect");
}

std::vector<const Event *> LogEvents(const Board &B) {
  // These are the printed log's lines: detail and phase events are skipped and the order is kept.
  std::vector<const Event *> Lines;
  for (const Event &E : B.Log.All()) {
    if (!IsDetail(E.Kind) && E.Kind != EventKind::Phase) {
      Lines.push_back(&E);
    }
  }
  return Lines;
}

std::vector<std::string> LogLines(const Board &B) {
  std::vector<std::string> Lines;
  // The same lines as text, through Describe.
  for (const Event *E : LogEvents(B)) {
    Lines.push_back(Describe(*E));
  }
  return Lines;
}

namespace {
// "1 boot", "2 boots".
std::string BootCount(size_t Count) { return std::to_string(Count) + (Count == 1 ? " boot" : " boots"); }
} // namespace

std::vector<ExpectFailure> CheckExpectations(const Expectations &E, const std::vector<BootRecord> &Boots,
                                             const std::vector<const Board *> &Boards,
                                             const LineNumbering &LineNumber) {
  std::vector<ExpectFailure> Failures;
  // Boots and Boards run in parallel, Boards[i] being the state after Boots[i]. An empty or uneven
  // pair gives a single failure numbered 0.
  if (Boots.empty() || Boards.size() != Boots.size()) {
    Failures.push_back({0, "boots", "at least one boot", "none"});
    return Failures;
  }
  if (!E.PerBoot) {
    // A single object is checked against the last boot and its board only.
    Checker(E.Boots.front(), Boots.back(), *Boards.back(), LineNumber, Failures).Run();
    return Failures;
  }
  // A count mismatch is reported, but the boots both lists share are still checked.
  if (E.Boots.size() != Boots.size()) {
    Failures.push_back({0, "boots", BootCount(E.Boots.size()) + " (one per object)",
                        BootCount(Boots.size()) + ", the last " + EndName(Boots.back().How)});
  }
  for (size_t Index = 0; Index < E.Boots.size() && Index < Boots.size(); Index++) {
    Checker(E.Boots[Index], Boots[Index], *Boards[Index], LineNumber, Failures).Run();
  }
  return Failures;
}

std::vector<ExpectFailure> CheckExpectations(const Expectations &E, const std::vector<BootRecord> &Boots,
                                             const std::vector<std::unique_ptr<Board>> &Boards,
                                             const LineNumbering &LineNumber) {
  // Borrows raw pointers from the owning vector for the call; the boards stay owned by the caller.
  std::vector<const Board *> Pointers;
  for (const auto &B : Boards) {
    Pointers.push_back(B.get());
  }
  return CheckExpectations(E, Boots, Pointers, LineNumber);
}

} // namespace sim
