// Parsing and checking of board descriptions.
#include "sim/Description.h"
#include "sim/Platform.h"
#include "sim/DebugBoard.h"
#include "sim/Expect.h"
#include "sim/S3Board.h"
#include "sim/SetupItems.h"

#include "PcdTokens.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

using nlohmann::json;

DescriptionError::DescriptionError(const std::string &FileName, const std::string &JsonPath,
                                   const std::string &What)
    : std::runtime_error(FileName + ": at " + JsonPath + ": expected " + What), File(FileName), Path(JsonPath),
      Expected(What) {}

void JsonReader::Fail(const std::string &Path, const std::string &Expected) const {
  throw DescriptionError(File, Path, Expected);
}

namespace {
bool ParseNumberText(const std::string &Text, uint64_t &Value) {
  if (Text.empty()) {
    return false;
  }
  size_t Start = 0;
  int Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Start = 2;
    Base = 16;
  }
  Value = 0;
  for (size_t Index = Start; Index < Text.size(); Index++) {
    char C = Text[Index];
    int Digit;
    if (C >= '0' && C <= '9') {
      Digit = C - '0';
    } else if (Base == 16 && std::isxdigit((unsigned char)C)) {
      Digit = std::tolower((unsigned char)C) - 'a' + 10;
    } else if (C == '_') {
      continue;
    } else {
      return false;
    }
    if (Value > (UINT64_MAX - (uint64_t)Digit) / (uint64_t)Base) {
      return false;
    }
    Value = Value * Base + Digit;
  }
  return Start < Text.size();
}

std::string Hex(uint64_t Value) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof Buffer, "0x%llX", (unsigned long long)Value);
  return Buffer;
}
} // namespace

uint64_t JsonReader::Unsigned(const json &Node, const std::string &Path, uint64_t Max) const {
  uint64_t Value = 0;
  if (Node.is_number_unsigned()) {
    Value = Node.get<uint64_t>();
  } else if (Node.is_number_integer() && Node.get<int64_t>() >= 0) {
    Value = (uint64_t)Node.get<int64_t>();
  } else if (!Node.is_string() || !ParseNumberText(Node.get<std::string>(), Value)) {
    Fail(Path, "an unsigned number (like 42 or \"0x2A\")");
  }
  if (Value > Max) {
    Fail(Path, "a number no larger than " + Hex(Max));
  }
  return Value;
}

bool JsonReader::Boolean(const json &Node, const std::string &Path) const {
  if (!Node.is_boolean()) {
    Fail(Path, "true or false");
  }
  return Node.get<bool>();
}

std::string JsonReader::String(const json &Node, const std::string &Path) const {
  if (!Node.is_string()) {
    Fail(Path, "a string");
  }
  return Node.get<std::string>();
}

EFI_GUID JsonReader::Guid(const json &Node, const std::string &Path) const {
  static const char *Expected = "a GUID like \"6B588D7C-C72E-4A78-8858-77E1DA8FC7F7\"";
  if (!Node.is_string()) {
    Fail(Path, Expected);
  }
  std::string Text = Node.get<std::string>();
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  static const int Dashes[] = {8, 13, 18, 23};
  if (Text.size() != 36) {
    Fail(Path, Expected);
  }
  std::string Digits;
  for (size_t Index = 0; Index < Text.size(); Index++) {
    bool Dash = std::find(std::begin(Dashes), std::end(Dashes), (int)Index) != std::end(Dashes);
    if (Dash ? Text[Index] != '-' : !std::isxdigit((unsigned char)Text[Index])) {
      Fail(Path, Expected);
    }
    if (!Dash) {
      Digits += Text[Index];
    }
  }
  auto Field = [&](size_t Offset, size_t Count) { return std::stoull(Digits.substr(Offset, Count), nullptr, 16); };
  EFI_GUID G;
  G.Data1 = (uint32_t)Field(0, 8);
  G.Data2 = (uint16_t)Field(8, 4);
  G.Data3 = (uint16_t)Field(12, 4);
  for (int Index = 0; Index < 8; Index++) {
    G.Data4[Index] = (uint8_t)Field(16 + 2 * Index, 2);
  }
  return G;
}

std::vector<uint8_t> JsonReader::Bytes(const json &Node, const std::string &Path) const {
  std::vector<uint8_t> Out;
  if (Node.is_array()) {
    for (size_t Index = 0; Index < Node.size(); Index++) {
      Out.push_back((uint8_t)Unsigned(Node[Index], Path + "[" + std::to_string(Index) + "]", 0xFF));
    }
    return Out;
  }
  if (!Node.is_string()) {
    Fail(Path, "bytes as hex text (\"00 1B 21\") or an array of numbers");
  }
  std::string Hexits;
  for (char C : Node.get<std::string>()) {
    if (std::isxdigit((unsigned char)C)) {
      Hexits += C;
    } else if (C != ' ' && C != ':' && C != '-') {
      Fail(Path, "bytes as hex text (\"00 1B 21\") or an array of numbers");
    }
  }
  if (Hexits.size() % 2 != 0) {
    Fail(Path, "an even number of hex digits");
  }
  for (size_t Index = 0; Index < Hexits.size(); Index += 2) {
    Out.push_back((uint8_t)std::stoul(Hexits.substr(Index, 2), nullptr, 16));
  }
  return Out;
}

namespace {
const std::map<std::string, EFI_STATUS> &StatusNames() {
  static const std::map<std::string, EFI_STATUS> Names = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
      {"EFI_WARN_BUFFER_TOO_SMALL", EFI_WARN_BUFFER_TOO_SMALL},
      {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
      {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"EFI_NOT_READY", EFI_NOT_READY},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
  };
  return Names;
}
} // namespace

std::string StatusName(EFI_STATUS Status) {
  for (const auto &[Name, Value] : StatusNames()) {
    if (Value == Status) {
      return Name;
    }
  }
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Status);
  return Text;
}

EFI_STATUS JsonReader::Status(const json &Node, const std::string &Path) const {
  if (Node.is_string()) {
    auto It = StatusNames().find(Node.get<std::string>());
    if (It != StatusNames().end()) {
      return It->second;
    }
  }
  uint64_t Value = 0;
  if (Node.is_number_unsigned() || (Node.is_string() && ParseNumberText(Node.get<std::string>(), Value))) {
    return (EFI_STATUS)Unsigned(Node, Path);
  }
  Fail(Path, "a status: a name like \"EFI_OUT_OF_RESOURCES\" or a number like \"0x8000000000000009\"");
}

void JsonReader::Object(const json &Node, const std::string &Path, std::initializer_list<const char *> Allowed) const {
  if (!Node.is_object()) {
    Fail(Path, "an object");
  }
  for (auto It = Node.begin(); It != Node.end(); ++It) {
    bool Known = false;
    std::string List;
    for (const char *Key : Allowed) {
      Known = Known || It.key() == Key;
      List += List.empty() ? "" : ", ";
      List += Key;
    }
    if (!Known) {
      Fail(Path + "." + It.key(), "one of the keys " + List);
    }
  }
}

void JsonReader::Array(const json &Node, const std::string &Path) const {
  if (!Node.is_array()) {
    Fail(Path, "an array");
  }
}

namespace {

const std::map<std::string, uint64_t> &TokenNames() {
  static const std::map<std::string, uint64_t> Names = {
      {"PcdLanLocator1", PcdLanLocator1},   {"PcdLanPortCount", PcdLanPortCount},
      {"PcdBoardId", PcdBoardId},           {"PcdStrap440", PcdStrap440},
      {"PcdStrap441", PcdStrap441},         {"PcdStrap444", PcdStrap444},
      {"PcdStrap445", PcdStrap445},         {"PcdLanLocator2", PcdLanLocator2},
      {"PcdLanLocator3", PcdLanLocator3},   {"PcdLanLocator4", PcdLanLocator4},
      {"PcdSetupOption499", PcdSetupOption499}, {"PcdS3PrivateDataPointer", PcdS3PrivateDataPointer},
      {"PcdS3CommBuffer", PcdS3CommBuffer},
  };
  return Names;
}


HeapBufferHeader ParseHeapHeader(const JsonReader &R, const json &Node, const std::string &Path,
                                 std::vector<uint8_t> &Payload) {
  R.Object(Node, Path, {"handle", "size", "poolKind", "active", "signature", "payload", "text"});
  if (!Node.contains("handle")) {
    R.Fail(Path + ".handle", "the buffer's 32-bit handle");
  }
  if (Node.contains("payload") && Node.contains("text")) {
    R.Fail(Path, "either payload or text, not both");
  }
  if (Node.contains("payload")) {
    Payload = R.Bytes(Node["payload"], Path + ".payload");
  } else if (Node.contains("text")) {
    std::string Text = R.String(Node["text"], Path + ".text");
    Payload.assign(Text.begin(), Text.end());
  }
  HeapBufferHeader H{};
  H.Signature = Node.contains("signature") ? (uint32_t)R.Unsigned(Node["signature"], Path + ".signature", 0xFFFFFFFF)
                                           : kHeapBufferSignature;
  H.Handle = (uint32_t)R.Unsigned(Node["handle"], Path + ".handle", 0xFFFFFFFF);
  H.Size = Node.contains("size") ? (uint32_t)R.Unsigned(Node["size"], Path + ".size", 0xFFFFFFFF)
                                 : (uint32_t)Payload.size();
  H.PoolKind = Node.contains("poolKind") ? (uint8_t)R.Unsigned(Node["poolKind"], Path + ".poolKind", 0xFF) : 0;
  H.Active = Node.contains("active") ? (uint8_t)R.Unsigned(Node["active"], Path + ".active", 0xFF) : 1;
  return H;
}

void ParseHobs(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Array(Node, Path);
  for (size_t Index = 0; Index < Node.size(); Index++) {
    std::string Item = Path + "[" + std::to_string(Index) + "]";
    const json &Hob = Node[Index];
    R.Object(Hob, Item, {"heapBuffer", "guid", "data", "type", "length"});
    HobEntry Entry;
    if (Hob.contains("heapBuffer")) {
      if (Hob.contains("guid") || Hob.contains("data")) {
        R.Fail(Item, "a heapBuffer, or a guid with data, not both");
      }
      std::vector<uint8_t> Payload;
      HeapBufferHeader Header = ParseHeapHeader(R, Hob["heapBuffer"], Item + ".heapBuffer", Payload);
      Entry = HeapBufferHob(Header, Payload);
    } else {
      if (!Hob.contains("guid")) {
        R.Fail(Item, "a heapBuffer object or a guid");
      }
      Entry.Name = R.Guid(Hob["guid"], Item + ".guid");
      if (Hob.contains("data")) {
        Entry.Data = R.Bytes(Hob["data"], Item + ".data");
      }
    }
    if (Hob.contains("type")) {
      Entry.Type = (uint16_t)R.Unsigned(Hob["type"], Item + ".type", 0xFFFF);
    }
    if (Hob.contains("length")) {
      Entry.Length = (uint16_t)R.Unsigned(Hob["length"], Item + ".length", 0xFFFF);
    }
    if (sizeof(EFI_HOB_GUID_TYPE) + Entry.Data.size() > 0xFFF8) {
      R.Fail(Item, "a HOB shorter than 64 KiB");
    }
    D.Hobs.push_back(std::move(Entry));
  }
}

void ParseFaults(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  static const char *Services[] = {"AllocatePool", "FreePool", "CreateEvent", "CreateEventEx", "SignalEvent",
                                   "InstallProtocolInterface", "RegisterProtocolNotify", "LocateProtocol"};
  R.Array(Node, Path);
  for (size_t Index = 0; Index < Node.size(); Index++) {
    std::string Item = Path + "[" + std::to_string(Index) + "]";
    const json &F = Node[Index];
    R.Object(F, Item, {"service", "guid", "poolType", "call", "status"});
    Fault Out;
    Out.Service = F.contains("service") ? R.String(F["service"], Item + ".service") : "";
    bool Known = false;
    std::string List;
    for (const char *Name : Services) {
      Known = Known || Out.Service == Name;
      List += List.empty() ? "" : ", ";
      List += Name;
    }
    if (!Known) {
      R.Fail(Item + ".service", "one of " + List);
    }
    if (F.contains("guid")) {
      Out.Guid = R.Guid(F["guid"], Item + ".guid");
    }
    if (F.contains("poolType")) {
      Out.PoolType = (uint32_t)R.Unsigned(F["poolType"], Item + ".poolType", 0xFFFFFFFF);
    }
    if (F.contains("call")) {
      Out.Call = (unsigned)R.Unsigned(F["call"], Item + ".call", 1000000);
    }
    if (F.contains("status")) {
      Out.Status = R.Status(F["status"], Item + ".status");
    }
    D.Faults.push_back(Out);
  }
}

void ParseCpu(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Object(Node, Path, {"msrs", "dr2", "dr3", "dr7", "cr4", "debugAgent", "tscMHz"});
  if (Node.contains("msrs")) {
    if (!Node["msrs"].is_object()) {
      R.Fail(Path + ".msrs", "an object of MSR index to value");
    }
    for (auto It = Node["msrs"].begin(); It != Node["msrs"].end(); ++It) {
      uint64_t Index = 0;
      if (!ParseNumberText(It.key(), Index) || Index > 0xFFFFFFFF) {
        R.Fail(Path + ".msrs." + It.key(), "an MSR index as the key (like \"0xC0010058\")");
      }
      D.Msrs[(uint32_t)Index] = R.Unsigned(It.value(), Path + ".msrs." + It.key());
    }
  }
  static const struct {
    const char *Key;
    int Register;
  } Registers[] = {{"dr2", 2}, {"dr3", 3}, {"dr7", 7}};
  for (const auto &Reg : Registers) {
    if (Node.contains(Reg.Key)) {
      D.Dr[Reg.Register] = R.Unsigned(Node[Reg.Key], Path + "." + Reg.Key);
    }
  }
  if (Node.contains("cr4")) {
    D.Cr4 = R.Unsigned(Node["cr4"], Path + ".cr4");
  }
  if (Node.contains("debugAgent") && !Node["debugAgent"].is_null()) {
    D.DebugAgentAnswer = (uint16_t)R.Unsigned(Node["debugAgent"], Path + ".debugAgent", 0xFFFF);
  }
  if (Node.contains("tscMHz")) {
    D.TscPerUs = R.Unsigned(Node["tscMHz"], Path + ".tscMHz", 100000);
    if (D.TscPerUs == 0) {
      R.Fail(Path + ".tscMHz", "a clock above 0 MHz");
    }
  }
}

void ParseTokens(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  if (!Node.is_object()) {
    R.Fail(Path, "an object of token to value");
  }
  for (auto It = Node.begin(); It != Node.end(); ++It) {
    uint64_t Token = 0;
    auto Named = TokenNames().find(It.key());
    if (Named != TokenNames().end()) {
      Token = Named->second;
    } else if (!ParseNumberText(It.key(), Token)) {
      R.Fail(Path + "." + It.key(), "a token number or a token name like \"PcdBoardId\" as the key");
    }
    D.Tokens[Token] = R.Unsigned(It.value(), Path + "." + It.key());
  }
}

void ParseCmos(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  if (!Node.is_object()) {
    R.Fail(Path, "an object of CMOS index to byte");
  }
  for (auto It = Node.begin(); It != Node.end(); ++It) {
    uint64_t Index = 0;
    if (!ParseNumberText(It.key(), Index) || Index > 0xFF) {
      R.Fail(Path + "." + It.key(), "a CMOS index from 0 to 0xFF as the key");
    }
    if (D.Cmos.size() <= Index) {
      D.Cmos.resize(Index + 1, 0);
    }
    D.Cmos[Index] = (uint8_t)R.Unsigned(It.value(), Path + "." + It.key(), 0xFF);
  }
}

void ParseSteps(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Array(Node, Path);
  D.Steps.clear();
  std::string Names;
  for (const auto &Entry : PlatformActions()) {
    Names += Names.empty() ? "" : ", ";
    Names += Entry.first;
  }
  for (size_t Index = 0; Index < Node.size(); Index++) {
    std::string Item = Path + "[" + std::to_string(Index) + "]";
    PlatformStep Step;
    if (Node[Index].is_string()) {
      Step.Action = Node[Index].get<std::string>();
      Step.Arguments = json::object();
    } else if (Node[Index].is_object() && Node[Index].contains("action")) {
      Step.Action = R.String(Node[Index]["action"], Item + ".action");
      Step.Arguments = Node[Index];
      Step.Arguments.erase("action");
    } else {
      R.Fail(Item, "an action name or an object with \"action\"");
    }
    auto Action = PlatformActions().find(Step.Action);
    if (Action == PlatformActions().end()) {
      R.Fail(Item, "one of the actions " + Names);
    }
    Action->second.Validate(R, Step.Arguments, Item);
    D.Steps.push_back(std::move(Step));
  }
}

using SectionParser = void (*)(const JsonReader &, const json &, const std::string &, BoardDescription &);

// Every top-level key a board file may hold. Sections owned by other parts of
// the board register their parser here.
const std::map<std::string, SectionParser> &Sections() {
  static const std::map<std::string, SectionParser> Table = {
      {"name", [](const JsonReader &R, const json &N, const std::string &P,
                  BoardDescription &D) { D.Name = R.String(N, P); }},
      {"summary", [](const JsonReader &R, const json &N, const std::string &P,
                     BoardDescription &D) { D.Summary = R.String(N, P); }},
      {"maxBoots", [](const JsonReader &R, const json &N, const std::string &P,
                      BoardDescription &D) { D.MaxBoots = (unsigned)R.Unsigned(N, P, 100); }},
      {"cpu", ParseCpu},
      {"tokens", ParseTokens},
      {"hobs", ParseHobs},
      {"hobList",
       [](const JsonReader &R, const json &N, const std::string &P, BoardDescription &D) {
         std::string Mode = R.String(N, P);
         if (Mode != "present" && Mode != "absent" && Mode != "unterminated") {
           R.Fail(P, "\"present\", \"absent\" or \"unterminated\"");
         }
         D.HobListPresent = Mode != "absent";
         D.HobListEnded = Mode != "unterminated";
       }},
      {"pcdProtocol",
       [](const JsonReader &R, const json &N, const std::string &P, BoardDescription &D) {
         D.PcdProtocol = R.String(N, P);
         if (D.PcdProtocol != "present" && D.PcdProtocol != "absent" && D.PcdProtocol != "late") {
           R.Fail(P, "\"present\", \"absent\" or \"late\"");
         }
       }},
      {"faults", ParseFaults},
      {"cmos", ParseCmos},
      {"pei", ParsePeiSection},
      {"debug", ParseDebugSection},
      {"expect", ParseExpectSection},
      {"s3", ParseS3Section},
      {"platform", ParseSteps},
      {"pci", ParsePciSection},
      {"setupItemControl", ParseSetupItemControl},
      {"lateInitTriggerBeforeEntry", ParseTriggerBeforeEntry},
  };
  return Table;
}

} // namespace

BoardDescription ParseBoardDescription(const std::string &File, const std::string &Text) {
  JsonReader R(File);
  BoardDescription D;
  try {
    D.Document = json::parse(Text);
  } catch (const json::parse_error &E) {
    std::string Message = E.what();
    R.Fail("$", "valid JSON (" + Message.substr(Message.find(':') == std::string::npos ? 0 : Message.find(':') + 2) +
                    ")");
  }
  if (!D.Document.is_object()) {
    R.Fail("$", "an object describing the board");
  }
  std::string Keys;
  for (const auto &Entry : Sections()) {
    Keys += Keys.empty() ? "" : ", ";
    Keys += Entry.first;
  }
  for (auto It = D.Document.begin(); It != D.Document.end(); ++It) {
    auto Section = Sections().find(It.key());
    if (Section == Sections().end()) {
      R.Fail("$." + It.key(), "one of the keys " + Keys);
    }
  }
  // Parse in table order, so that a section may rely on one parsed before it.
  for (const auto &Entry : Sections()) {
    if (D.Document.contains(Entry.first)) {
      Entry.second(R, D.Document[Entry.first], "$." + Entry.first, D);
    }
  }
  if (!D.Document.contains("platform")) {
    D.Steps = DefaultPlatformSteps();
  }
  return D;
}

BoardDescription LoadBoardDescription(const std::string &File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) {
    throw DescriptionError(File, "$", "a readable board file (" + std::string(std::strerror(errno)) + ")");
  }
  std::stringstream Buffer;
  Buffer << In.rdbuf();
  return ParseBoardDescription(File, Buffer.str());
}

} // namespace sim
