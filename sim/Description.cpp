// Parsing and checking of board descriptions.
#include "sim/Description.h"

#include "GuidText.h"
#include "HexText.h"
#include "sim/Platform.h"
#include "sim/DebugBoard.h"
#include "sim/Expect.h"
#include "sim/S3Board.h"
#include "sim/SetupItems.h"

#include "PcdTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {
// Writes control characters as escapes, so that a key holding a line feed
// (or a file name holding one) cannot split the error over two lines.
std::string OneLine(const std::string &Text) {
  // Fast path: text with no byte below 0x20 and no DEL comes back unchanged, so ordinary keys and
  // file names are returned as they are.
  if (std::none_of(Text.begin(), Text.end(), [](char C) { return (unsigned char)C < 0x20 || C == 0x7F; })) {
    return Text;
  }
  std::string Out;
  for (char C : Text) {
    unsigned char Byte = (unsigned char)C;
    // Line feed, carriage return and tab get their C escapes, and any other control byte becomes
    // \x with two uppercase hex digits, so a byte 0x1B reads as \x1B. Bytes from 0x80 up pass
    // through untouched, so multi-byte UTF-8 names keep their bytes.
    if (C == '\n') {
      Out += "\\n";
    } else if (C == '\r') {
      Out += "\\r";
    } else if (C == '\t') {
      Out += "\\t";
    } else if (Byte < 0x20 || Byte == 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Byte);
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Out;
}
} // namespace

// The message reads "file: at path: expected what", each part escaped onto one line. The same
// escaped parts are kept in File, Path and Expected, so a caller can use them without taking the
// message apart.
DescriptionError::DescriptionError(const std::string &FileName, const std::string &JsonPath,
                                   const std::string &What)
    : std::runtime_error(OneLine(FileName) + ": at " + OneLine(JsonPath) + ": expected " + OneLine(What)),
      File(OneLine(FileName)), Path(OneLine(JsonPath)), Expected(OneLine(What)) {}

// Every check in the reader ends here when it fails, and the throw means Fail never returns: code
// after a Fail call runs only when the check passed.
void JsonReader::Fail(const std::string &Path, const std::string &Expected) const {
  throw DescriptionError(File, Path, Expected);
}

namespace {
enum class NumberText { Valid, Invalid, TooLarge };

// A number in C notation: decimal digits, or hexadecimal ones after 0x, with
// '_' allowed between digits as a separator.
NumberText ParseNumberText(const std::string &Text, uint64_t &Value) {
  // Only a 0x or 0X prefix followed by at least one more character switches to base 16; "0x" alone
  // stays decimal and fails at the x.
  size_t Start = 0;
  uint64_t Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Start = 2;
    Base = 16;
  }
  Value = 0;
  bool Digits = false;
  bool TooLarge = false;
  for (size_t Index = Start; Index < Text.size(); Index++) {
    char C = Text[Index];
    uint64_t Digit;
    if (C >= '0' && C <= '9') {
      Digit = (uint64_t)(C - '0');
    } else if (Base == 16 && std::isxdigit((unsigned char)C)) {
      Digit = (uint64_t)(std::tolower((unsigned char)C) - 'a' + 10);
    } else if (C == '_' && Digits) {
      continue;
    } else {
      return NumberText::Invalid;
    }
    Digits = true;
    // The overflow test runs before the multiply. For "18446744073709551616" the last step has
    // Value 1844674407370955161 against (2^64-1-6)/10 = 1844674407370955160, so it is TooLarge;
    // with a final 5 the limit is 1844674407370955161 and the text is Valid.
    if (Value > (UINT64_MAX - Digit) / Base) {
      TooLarge = true; // keep checking: a bad character later still makes it no number
    } else {
      Value = Value * Base + Digit;
    }
  }
  // Empty text, a lone prefix, or underscores without digits give no digits and are Invalid rather
  // than zero.
  if (!Digits) {
    return NumberText::Invalid;
  }
  return TooLarge ? NumberText::TooLarge : NumberText::Valid;
}

using text::Hex;

std::string NoLargerThan(uint64_t Max) { return "an unsigned number no larger than " + Hex(Max); }

// A key is plain when it is non-empty and made only of characters std::isalnum accepts and '_';
// Member writes plain keys after a dot and every other key in bracketed quotes, so an empty key
// becomes [""].
bool PlainKey(const std::string &Key) {
  if (Key.empty()) {
    return false;
  }
  for (char C : Key) {
    if (!std::isalnum((unsigned char)C) && C != '_') {
      return false;
    }
  }
  return true;
}
} // namespace

// Accepts a JSON integer, or a string in ParseNumberText's notation, and rejects fractions,
// exponents, booleans, null, arrays and objects. The Max check at the end covers every accepted
// form.
uint64_t JsonReader::Unsigned(const json &Node, const std::string &Path, uint64_t Max) const {
  static const char *Expected = "an unsigned number (like 42 or \"0x2A\")";
  uint64_t Value = 0;
  if (Node.is_number_unsigned()) {
    Value = Node.get<uint64_t>();
  } else if (Node.is_number_integer() && Node.get<int64_t>() >= 0) {
    Value = (uint64_t)Node.get<int64_t>();
  } else if (Node.is_number_float()) {
    // An integer too large for 64 bits arrives as a double, as does a
    // fraction or an exponent, which could lose digits on the way.
    double Number = Node.get<double>();
    // 0x1p64 is exactly 2^64. A double at or above it, or above Max, gets the range message; any
    // other double, such as 2.5 or 1e3, gets the message asking for a plain integer.
    Fail(Path, Number >= 0x1p64 || Number > (double)Max
                   ? NoLargerThan(Max)
                   : "an unsigned number without fraction or exponent (like 42 or \"0x2A\")");
  } else if (!Node.is_string()) {
    Fail(Path, Expected);
  } else {
    // Text that overflows 64 bits is reported like a value above Max, so "0x1_0000_0000_0000_0000"
    // reads as out of range rather than malformed.
    switch (ParseNumberText(Node.get_ref<const std::string &>(), Value)) {
    case NumberText::Valid: break;
    case NumberText::Invalid: Fail(Path, Expected);
    case NumberText::TooLarge: Fail(Path, NoLargerThan(Max));
    }
  }
  if (Value > Max) {
    Fail(Path, NoLargerThan(Max));
  }
  return Value;
}

// Reads a number written as an object key. Here a value that overflows 64 bits and one above Max
// both get the caller's Expected text, which describes the key, not the range message.
uint64_t JsonReader::KeyNumber(const std::string &Key, const std::string &Path, uint64_t Max,
                               const std::string &Expected) const {
  uint64_t Value = 0;
  if (ParseNumberText(Key, Value) != NumberText::Valid || Value > Max) {
    Fail(Path, Expected);
  }
  return Value;
}

// Example: key "a b" under "$.msrs" gives $.msrs["a b"]; a quote or backslash in the key gets a
// backslash before it, and control characters are left for OneLine when an error is built.
std::string JsonReader::Member(const std::string &Path, const std::string &Key) {
  if (PlainKey(Key)) {
    return Path + "." + Key;
  }
  std::string Quoted = "[\"";
  for (char C : Key) {
    if (C == '"' || C == '\\') {
      Quoted += '\\';
    }
    Quoted += C;
  }
  return Path + Quoted + "\"]";
}

std::string JsonReader::Element(const std::string &Path, size_t Index) {
  return Path + "[" + std::to_string(Index) + "]";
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
  EFI_GUID G;
  if (!Node.is_string() || !text::ParseGuid(Node.get<std::string>(), G)) {
    Fail(Path, "a GUID like \"6B588D7C-C72E-4A78-8858-77E1DA8FC7F7\"");
  }
  return G;
}

// Two forms: an array whose entries each pass Unsigned with Max 0xFF and are reported by index, or
// hex text.
std::vector<uint8_t> JsonReader::Bytes(const json &Node, const std::string &Path) const {
  std::vector<uint8_t> Out;
  if (Node.is_array()) {
    for (size_t Index = 0; Index < Node.size(); Index++) {
      Out.push_back((uint8_t)Unsigned(Node[Index], Element(Path, Index), 0xFF));
    }
    return Out;
  }
  if (!Node.is_string()) {
    Fail(Path, "bytes as hex text (\"00 1B 21\") or an array of numbers");
  }
  std::string Hexits;
  // Spaces, colons and dashes are dropped before pairing, so they need not fall between bytes: "0
  // 0:1B" gives the pairs 00 and 1B.
  for (char C : Node.get<std::string>()) {
    if (std::isxdigit((unsigned char)C)) {
      Hexits += C;
    } else if (C != ' ' && C != ':' && C != '-') {
      Fail(Path, "bytes as hex text (\"00 1B 21\") or an array of numbers");
    }
  }
  // "0 1B" leaves three digits and stops here instead of silently dropping one.
  if (Hexits.size() % 2 != 0) {
    Fail(Path, "an even number of hex digits");
  }
  for (size_t Index = 0; Index < Hexits.size(); Index += 2) {
    // Every pair holds two hex digits, so stoul reads it whole and the value always fits in a
    // byte.
    Out.push_back((uint8_t)std::stoul(Hexits.substr(Index, 2), nullptr, 16));
  }
  return Out;
}

namespace {
// The status names a board file may use; StatusName searches the same table by value.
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
  // A linear search by value, since the map is keyed by name; a status not in the table prints as
  // hex.
  for (const auto &[Name, Value] : StatusNames()) {
    if (Value == Status) {
      return Name;
    }
  }
  return Hex(Status);
}

// A known name wins first. Otherwise a JSON number, or a string that parses as a number, even one
// too large (so Unsigned can report the range), goes to Unsigned with its default limit; anything
// else gets the combined hint.
EFI_STATUS JsonReader::Status(const json &Node, const std::string &Path) const {
  if (Node.is_string()) {
    auto It = StatusNames().find(Node.get<std::string>());
    if (It != StatusNames().end()) {
      return It->second;
    }
  }
  uint64_t Value = 0;
  if (Node.is_number() ||
      (Node.is_string() && ParseNumberText(Node.get<std::string>(), Value) != NumberText::Invalid)) {
    return (EFI_STATUS)Unsigned(Node, Path);
  }
  Fail(Path, "a status: a name like \"EFI_OUT_OF_RESOURCES\" or a number like \"0x8000000000000009\"");
}

// Rejects a non-object and any key outside Allowed, naming the first stray key in the path. No key
// in Allowed is required; callers check required keys themselves, as ParseHeapHeader does for
// handle.
void JsonReader::Object(const json &Node, const std::string &Path, std::initializer_list<const char *> Allowed) const {
  if (!Node.is_object()) {
    Fail(Path, "an object");
  }
  for (auto It = Node.begin(); It != Node.end(); ++It) {
    if (std::none_of(Allowed.begin(), Allowed.end(), [&](const char *Key) { return It.key() == Key; })) {
      std::string List;
      for (const char *Key : Allowed) {
        List += List.empty() ? "" : ", ";
        List += Key;
      }
      Fail(Member(Path, It.key()), "one of the keys " + List);
    }
  }
}

void JsonReader::Array(const json &Node, const std::string &Path) const {
  if (!Node.is_array()) {
    Fail(Path, "an array");
  }
  // The cap on entries is checked before any entry is read, so a long list fails without parsing
  // its contents.
  if (Node.size() > kMaxListEntries) {
    Fail(Path, "an array of at most " + std::to_string(kMaxListEntries) + " entries");
  }
}

namespace {

// Token names accepted as keys in "tokens"; any other key there must be a token number.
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


// Requires handle and allows payload or text but not both; text becomes the payload as its bytes
// with no terminator added. Size defaults to the payload's length, but an explicit size is stored
// as given even when it differs. Other defaults: signature kHeapBufferSignature, poolKind 0,
// active 1.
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
    std::string Item = JsonReader::Element(Path, Index);
    const json &Hob = Node[Index];
    R.Object(Hob, Item, {"heapBuffer", "guid", "data", "type", "length"});
    HobEntry Entry;
    // An entry is either a heapBuffer or a guid with optional data; naming both, or neither,
    // fails.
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
    // type and length apply to either kind and are set after the entry is built, so they replace
    // whatever value the entry held.
    if (Hob.contains("type")) {
      Entry.Type = (uint16_t)R.Unsigned(Hob["type"], Item + ".type", 0xFFFF);
    }
    if (Hob.contains("length")) {
      Entry.Length = (uint16_t)R.Unsigned(Hob["length"], Item + ".length", 0xFFFF);
    }
    // Caps the GUID HOB header plus data at 0xFFF8 bytes, so the whole HOB fits the 16-bit length
    // of a HOB header.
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
    std::string Item = JsonReader::Element(Path, Index);
    const json &F = Node[Index];
    R.Object(F, Item, {"service", "guid", "poolType", "call", "status"});
    Fault Out;
    // A missing service becomes an empty string, which matches no name in Services, so service is
    // in effect required.
    Out.Service = F.contains("service") ? R.String(F["service"], Item + ".service") : "";
    bool Known = false;
    std::string List;
    // The list for the error is built in the same pass as the check, so the message always names
    // every service.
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
  // Every key here is optional; a key left out keeps the description's default.
  R.Object(Node, Path, {"msrs", "dr2", "dr3", "dr7", "cr4", "debugAgent", "tscMHz"});
  if (Node.contains("msrs")) {
    if (!Node["msrs"].is_object()) {
      R.Fail(Path + ".msrs", "an object of MSR index to value");
    }
    for (auto It = Node["msrs"].begin(); It != Node["msrs"].end(); ++It) {
      std::string Item = JsonReader::Member(Path + ".msrs", It.key());
      // MSR keys such as "0xC0010058" must fit in 32 bits, while their values may use all 64.
      uint64_t Index = R.KeyNumber(It.key(), Item, 0xFFFFFFFF, "an MSR index as the key (like \"0xC0010058\")");
      D.Msrs[(uint32_t)Index] = R.Unsigned(It.value(), Item);
    }
  }
  // Maps each key to its index in D.Dr, so dr2, dr3 and dr7 share one loop.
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
  // A null debugAgent counts as absent and leaves DebugAgentAnswer as it was; any other value must
  // fit in 16 bits.
  if (Node.contains("debugAgent") && !Node["debugAgent"].is_null()) {
    D.DebugAgentAnswer = (uint16_t)R.Unsigned(Node["debugAgent"], Path + ".debugAgent", 0xFFFF);
  }
  if (Node.contains("tscMHz")) {
    // A clock in MHz is also ticks per microsecond, so the number is stored directly as TscPerUs;
    // 0 is rejected and 100000 is the top.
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
    std::string Item = JsonReader::Member(Path, It.key());
    // A name is looked up first; any other key must be a number. A name and its number fill the
    // same entry, and since the default json keeps object keys in sorted order, the later of the
    // two in that order wins.
    auto Named = TokenNames().find(It.key());
    uint64_t Token = Named != TokenNames().end()
                         ? Named->second
                         : R.KeyNumber(It.key(), Item, UINT64_MAX,
                                       "a token number or a token name like \"PcdBoardId\" as the key");
    D.Tokens[Token] = R.Unsigned(It.value(), Item);
    // The driver writes the SMM message straight into the buffer this token
    // names, so only the board can name one: a buffer of its own RAM.
    if (Token == PcdS3CommBuffer && D.Tokens[Token] != 0) {
      R.Fail(Item, "0: a buffer in board RAM comes from \"s3\": {\"commBuffer\": true}");
    }
  }
}

void ParseCmos(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  if (!Node.is_object()) {
    R.Fail(Path, "an object of CMOS index to byte");
  }
  for (auto It = Node.begin(); It != Node.end(); ++It) {
    std::string Item = JsonReader::Member(Path, It.key());
    // Keys run from 0 to 0xFF.
    uint64_t Index = R.KeyNumber(It.key(), Item, 0xFF, "a CMOS index from 0 to 0xFF as the key");
    // Grows to the highest index plus one, filling with zeros: a lone key "0x70" gives 0x71 bytes,
    // all zero except index 0x70.
    if (D.Cmos.size() <= Index) {
      D.Cmos.resize(Index + 1, 0);
    }
    D.Cmos[Index] = (uint8_t)R.Unsigned(It.value(), Item, 0xFF);
  }
}

void ParseSteps(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Array(Node, Path);
  // The file's list replaces any earlier steps, kept in the order written.
  D.Steps.clear();
  std::string Names;
  for (const auto &Entry : PlatformActions()) {
    Names += Names.empty() ? "" : ", ";
    Names += Entry.first;
  }
  for (size_t Index = 0; Index < Node.size(); Index++) {
    std::string Item = JsonReader::Element(Path, Index);
    PlatformStep Step;
    // A bare string names an action with no arguments; an object's other members become its
    // arguments, with "action" itself removed.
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
    // Each action checks its own arguments now, so a bad step fails at parse time with its path
    // rather than when the board runs.
    Action->second.Validate(R, Step.Arguments, Item);
    D.Steps.push_back(std::move(Step));
  }
}

using SectionParser = void (*)(const JsonReader &, const json &, const std::string &, BoardDescription &);

// Every top-level key a board file may hold. Sections owned by other parts of
// the board register their parser here.
const std::map<std::string, SectionParser> &Sections() {
  // The table is a std::map, so ParseBoardDescription walks it in key order, not the order written
  // here: "cpu" is parsed before "debug", which the debug section counts on when it looks for dr3.
  static const std::map<std::string, SectionParser> Table = {
      {"name", [](const JsonReader &R, const json &N, const std::string &P,
                  BoardDescription &D) { D.Name = R.String(N, P); }},
      {"summary", [](const JsonReader &R, const json &N, const std::string &P,
                     BoardDescription &D) { D.Summary = R.String(N, P); }},
      {"maxBoots",
       [](const JsonReader &R, const json &N, const std::string &P, BoardDescription &D) {
         // Accepts 1 to 100 boots; Unsigned enforces the top and this check the bottom.
         D.MaxBoots = (unsigned)R.Unsigned(N, P, 100);
         if (D.MaxBoots == 0) {
           R.Fail(P, "at least one boot (1 to 100)");
         }
       }},
      {"cpu", ParseCpu},
      {"tokens", ParseTokens},
      {"hobs", ParseHobs},
      {"hobList",
       [](const JsonReader &R, const json &N, const std::string &P, BoardDescription &D) {
         // "present" sets both flags, "absent" clears HobListPresent only, and "unterminated"
         // clears HobListEnded only.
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
      {"heapBufferListBeforeStart", [](const JsonReader &R, const json &N, const std::string &P,
                                       BoardDescription &) { R.Boolean(N, P); }},
  };
  return Table;
}

// Builds the document while the parser reads the text, so that nesting is
// bounded before any deep value exists (copying or destroying one recurses),
// and so that an error in the text names the path where it stands.
class DocumentBuilder {
public:
  // Root receives the whole document. ErrorPath and ErrorExpected are set only when a callback
  // returns false, which makes sax_parse stop and return false.
  json Root;
  std::string ErrorPath;
  std::string ErrorExpected;

  bool null() { return Put(nullptr); }
  bool boolean(bool Value) { return Put(Value); }
  bool number_integer(json::number_integer_t Value) { return Put(Value); }
  bool number_unsigned(json::number_unsigned_t Value) { return Put(Value); }
  bool number_float(json::number_float_t Value, const std::string &) { return Put(Value); }
  bool string(std::string &Value) { return Put(std::move(Value)); }
  bool binary(json::binary_t &Value) { return Put(json::binary(std::move(Value))); }
  bool start_object(size_t) { return Open(json::object(), false); }
  bool key(std::string &Key) {
    Frame &Top = Frames.back();
    // Only object frames receive keys, so a key already in the node is a repeat. Top.Key is set
    // first so that HerePath names the repeated key.
    bool Repeated = Top.Node->contains(Key);
    Top.Key = Key;
    if (Repeated) {
      // The parser would keep the last value silently; a board file says
      // each thing once.
      ErrorPath = HerePath();
      ErrorExpected = "each key once in an object (this one is given before)";
      return false;
    }
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(json::array(), true); }
  bool end_array() { return Close(); }

  bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &Error) {
    ErrorPath = HerePath();
    // In nlohmann::json, id 406 is the out-of-range error raised for a number literal too large to
    // store, so it gets its own wording instead of the parser's.
    if (Error.id == 406) {
      ErrorExpected = "a number that fits in 64 bits";
      return false;
    }
    // The parser's own words, without its tag, cut short: the token it
    // quotes may be as long as the file.
    std::string Message = Error.what();
    // Everything up to and including the first "] " is the library's tag.
    size_t Tag = Message.find("] ");
    Message = Tag == std::string::npos ? Message : Message.substr(Tag + 2);
    if (Message.size() > 160) {
      Message = Message.substr(0, 160) + "...";
    }
    ErrorExpected = "valid JSON (" + Message + ")";
    return false;
  }

private:
  // One open container. Node points into the tree under Root, and Key is empty between members.
  struct Frame {
    json *Node;
    bool IsArray;
    std::string Key; // the member being read
  };
  std::vector<Frame> Frames;

  // A value goes to Root when nothing is open, to the end of an open array, or to the member named
  // by Top.Key. The address lets Open push a frame for a new container; pointers held by outer
  // frames stay valid because a container gets its next child only after the previous one has
  // closed.
  json *Place(json Value) {
    if (Frames.empty()) {
      Root = std::move(Value);
      return &Root;
    }
    Frame &Top = Frames.back();
    if (Top.IsArray) {
      Top.Node->push_back(std::move(Value));
      return &Top.Node->back();
    }
    json &Slot = (*Top.Node)[Top.Key];
    Slot = std::move(Value);
    return &Slot;
  }

  bool Put(json Value) {
    Place(std::move(Value));
    Done();
    return true;
  }

  // A member's value is read whole: what comes next (another key, or the end
  // of the object) is no longer that member's.
  void Done() {
    // Clearing the key marks the member finished, so an error between members names the object
    // rather than its last member.
    if (!Frames.empty() && !Frames.back().IsArray) {
      Frames.back().Key.clear();
    }
  }

  bool Open(json Container, bool IsArray) {
    // Depth is checked before placing, so a too-deep container is never built; ErrorPath names the
    // place it would have taken.
    if (Frames.size() >= kMaxBoardNesting) {
      ErrorPath = HerePath();
      ErrorExpected = "values nested at most " + std::to_string(kMaxBoardNesting) + " deep";
      return false;
    }
    json *Node = Place(std::move(Container));
    Frames.push_back({Node, IsArray, {}});
    return true;
  }

  bool Close() {
    // Closing a container also finishes the member of the enclosing object that held it.
    Frames.pop_back();
    Done();
    return true;
  }

  // The path of the value the parser is at: an open container's last element
  // or current member, and in the innermost one the value about to be read.
  std::string HerePath() const {
    // Example: with the root object at key "hobs" and that array already holding two entries, an
    // error in the next value gives $.hobs[2]. An outer array uses Size - 1, its last element,
    // because that is the open one; an innermost object between members adds no part.
    std::string Path = "$";
    for (size_t Index = 0; Index < Frames.size(); Index++) {
      const Frame &F = Frames[Index];
      bool Innermost = Index + 1 == Frames.size();
      if (F.IsArray) {
        size_t Size = F.Node->size();
        Path = JsonReader::Element(Path, Innermost ? Size : Size - 1);
      } else if (!F.Key.empty() || !Innermost) {
        Path = JsonReader::Member(Path, F.Key);
      }
    }
    return Path;
  }
};

} // namespace

namespace {
[[noreturn]] void Unreadable(const std::string &File, int Error) {
  // strerror turns the errno value into the reason shown after the expectation.
  throw DescriptionError(File, "$", "a readable board file (" + std::string(std::strerror(Error)) + ")");
}

[[noreturn]] void TooLarge(const std::string &File) {
  throw DescriptionError(File, "$", "a board file of at most " + std::to_string(kMaxBoardFileBytes) + " bytes");
}

// The file's bytes, read up to one byte past the cap: a device that never
// ends (/dev/zero) costs no more than a file that is just too large.
std::string ReadBoardFile(const std::string &File) {
  // Opened without blocking, so that a FIFO with no writer cannot hold the
  // board up; reads block again once it is open.
  int Descriptor = open(File.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Descriptor < 0) {
    Unreadable(File, errno);
  }
  struct stat Status {};
  // A directory may open without error, so fstat catches it and reports EISDIR.
  int Error = fstat(Descriptor, &Status) != 0 ? errno : S_ISDIR(Status.st_mode) ? EISDIR : 0;
  // Clearing O_NONBLOCK makes the reads below wait for data instead of failing with EAGAIN.
  if (Error == 0 && fcntl(Descriptor, F_SETFL, fcntl(Descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    Error = errno;
  }
  // One byte more than the cap is enough to tell "too large" apart; after an error the buffer is
  // empty and the loop does not run.
  std::string Text(Error == 0 ? kMaxBoardFileBytes + 1 : 0, '\0');
  size_t Size = 0;
  // A read interrupted by a signal is retried, and a read of 0 means end of file.
  while (Error == 0 && Size < Text.size()) {
    ssize_t Count = read(Descriptor, &Text[Size], Text.size() - Size);
    if (Count > 0) {
      Size += (size_t)Count;
    } else if (Count == 0) {
      break;
    } else if (errno != EINTR) {
      Error = errno;
    }
  }
  // The descriptor is closed on every path before either error is thrown.
  close(Descriptor);
  if (Error != 0) {
    Unreadable(File, Error);
  }
  // Example: a file of exactly the cap reads that many bytes, then gets 0 and passes; one byte
  // more fills the buffer and fails here.
  if (Size > kMaxBoardFileBytes) {
    TooLarge(File);
  }
  Text.resize(Size);
  return Text;
}
} // namespace

BoardDescription ParseBoardDescription(const std::string &File, const std::string &Text) {
  JsonReader R(File);
  BoardDescription D;
  // Text handed in by other callers gets the same cap as text read from a file.
  if (Text.size() > kMaxBoardFileBytes) {
    TooLarge(File);
  }
  DocumentBuilder Builder;
  // The builder has already stopped the parse and recorded the path and wording of the first
  // problem.
  if (!json::sax_parse(Text, &Builder)) {
    R.Fail(Builder.ErrorPath, Builder.ErrorExpected);
  }
  D.Document = std::move(Builder.Root);
  if (!D.Document.is_object()) {
    R.Fail("$", "an object describing the board");
  }
  // Every top-level key is checked before any section parser runs, so a misspelled key is reported
  // even when a section would fail too.
  for (auto It = D.Document.begin(); It != D.Document.end(); ++It) {
    if (Sections().count(It.key()) == 0) {
      std::string Keys;
      for (const auto &Entry : Sections()) {
        Keys += Keys.empty() ? "" : ", ";
        Keys += Entry.first;
      }
      R.Fail(JsonReader::Member("$", It.key()), "one of the keys " + Keys);
    }
  }
  // Parse in table order, so that a section may rely on one parsed before it.
  for (const auto &Entry : Sections()) {
    if (D.Document.contains(Entry.first)) {
      Entry.second(R, D.Document[Entry.first], "$." + Entry.first, D);
    }
  }
  // Only a missing "platform" key brings the default steps; an empty array there leaves none.
  if (!D.Document.contains("platform")) {
    D.Steps = DefaultPlatformSteps();
  }
  return D;
}

BoardDescription LoadBoardDescription(const std::string &File) {
  // Reading and parsing are separate steps, so ParseBoardDescription can also be given text
  // directly with a file name for its messages.
  return ParseBoardDescription(File, ReadBoardFile(File));
}

} // namespace sim
