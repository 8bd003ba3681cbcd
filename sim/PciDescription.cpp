// Parsing of the "pci" section of a board file and its set-up on the board.
#include "sim/PciDescription.h"
#include "sim/Description.h"
#include "sim/Pci.h"

#include "HexText.h"

#include <cctype>
#include <cstdio>

namespace sim {

using nlohmann::json;

namespace {

// BAR 0 at configuration offsets 0x10-0x13; a 64-bit BAR's upper half follows.
constexpr unsigned kBar0 = 0x10;
// Functions whose BAR 0 the board backs with device memory: each takes
// kBarMemorySize of board RAM.

// One hexadecimal field of a PCI address: one to four digits, at most Max.
bool HexField(const std::string &Text, size_t Begin, size_t End, unsigned Max, unsigned &Value) {
  // Rejects an empty field and more than four digits, so the value cannot overflow before the Max
  // check. For example, "1f" as a device gives 31, within 0x1F, while "20" gives 32 and fails.
  if (End <= Begin || End - Begin > 4) {
    return false;
  }
  Value = 0;
  for (size_t Index = Begin; Index < End; Index++) {
    char C = Text[Index];
    if (!std::isxdigit((unsigned char)C)) {
      return false;
    }
    // Letters are folded to lower case, so 'A'-'F' and 'a'-'f' both map to 10-15; isxdigit above
    // has already refused anything else.
    int Digit = std::isdigit((unsigned char)C) ? C - '0' : std::tolower((unsigned char)C) - 'a' + 10;
    Value = Value * 16 + (unsigned)Digit;
  }
  return Value <= Max;
}

void ParseAddress(const JsonReader &R, const json &Node, const std::string &Path, unsigned &Bus, unsigned &Device,
                  unsigned &Function) {
  std::string Text = R.String(Node, Path);
  size_t Colon = Text.find(':');
  // The '.' is searched for only from the colon onward, so a dot before the colon does not count.
  // With no colon, Dot stays npos and the same form error is reported.
  size_t Dot = Colon == std::string::npos ? std::string::npos : Text.find('.', Colon);
  if (Dot == std::string::npos) {
    R.Fail(Path, "a PCI address \"bus:device.function\" in hex, like \"5:00.0\"");
  }
  // Name the field that is wrong, and why, rather than the whole form.
  auto Field = [&](size_t Begin, size_t End, unsigned Max, const char *Name, const char *Where, unsigned &Value) {
    if (!HexField(Text, Begin, End, Max, Value)) {
      char Expected[160];
      // The message quotes both the bad field and the whole address. For example, "5:20.0" reports
      // the device number as 0 to 1F, not "20".
      std::snprintf(Expected, sizeof Expected, "a PCI address whose %s, %s, is 0 to %X in hex (not \"%s\" in \"%s\")",
                    Name, Where, Max, Text.substr(Begin, End - Begin).c_str(), Text.c_str());
      R.Fail(Path, Expected);
    }
  };
  // The limits follow the PCI address ranges: 256 buses, 32 devices and 8 functions. For example,
  // "5:00.0" gives bus 5, device 0, function 0.
  Field(0, Colon, 0xFF, "bus", "before the ':'", Bus);
  Field(Colon + 1, Dot, 0x1F, "device number", "between ':' and '.'", Device);
  Field(Dot + 1, Text.size(), 7, "function number", "after the '.'", Function);
}

// The host bridge at 0:00.0 holds the root complex's indirect register
// window; a file that puts a function of its own there says so.
bool IsHostBridgeAddress(unsigned Bus, unsigned Device, unsigned Function) {
  return Bus == 0 && Device == 0 && Function == 0;
}

// Reads Count bytes least significant first, walking down from the last byte so the first byte
// ends in the low bits. For example, {0x01, 0xE0} with Count 2 gives 0xE001.
uint64_t LittleEndian(const uint8_t *Bytes, unsigned Count) {
  uint64_t Value = 0;
  for (unsigned Index = Count; Index != 0; Index--) {
    Value = Value << 8 | Bytes[Index - 1];
  }
  return Value;
}

// The firmware reads the MAC out of BAR 0's memory with plain loads, which
// reach only memory that the board assigned. So raw configuration bytes may
// not move a memory BAR 0 the board assigned ("mem32", "mem64"), nor give
// BAR 0 a memory address of their own. KeyPaths names the path of each
// configuration entry by its offset.
void CheckBar0(const JsonReader &R, const PciFunctionEntry &F, const std::map<unsigned, std::string> &KeyPaths) {
  // An assigned BAR 0 occupies 4 bytes for mem32 (0x10-0x13) or 8 for mem64 (0x10-0x17), and any
  // raw byte landing there is refused.
  bool Assigned = F.Bar0 == "mem32" || F.Bar0 == "mem64";
  unsigned AssignedEnd = kBar0 + (F.Bar0 == "mem64" ? 8 : 4);
  // Bar holds bytes 0x10-0x17 as the board sets them before the raw bytes land: "io" starts as
  // 0xE001, the value ApplyPci stores, and every other kind starts as zeros.
  uint8_t Bar[8] = {};
  if (F.Bar0 == "io") {
    Bar[0] = 0x01;
    Bar[1] = 0xE0;
  }
  std::string LastPath; // the last entry that wrote BAR 0's bytes
  // F.Config is a map ordered by offset, so later entries overwrite earlier bytes here just as in
  // ApplyPci. LastPath ends up naming the highest-offset entry that touched BAR 0.
  for (const auto &[Offset, Bytes] : F.Config) {
    for (size_t Index = 0; Index < Bytes.size(); Index++) {
      size_t At = Offset + Index;
      // Only bytes landing in 0x10-0x17 matter. An entry that starts before 0x10 but runs into it
      // is checked byte by byte.
      if (At < kBar0 || At >= kBar0 + 8) {
        continue;
      }
      if (Assigned && At < AssignedEnd) {
        std::string Last = F.Bar0 == "mem64" ? "17" : "13";
        R.Fail(KeyPaths.at(Offset), "bytes outside BAR 0 (offsets 0x10-0x" + Last +
                                        "): it holds the board RAM that \"bar0\": \"" + F.Bar0 + "\" assigned");
      }
      Bar[At - kBar0] = Bytes[Index];
      LastPath = KeyPaths.at(Offset);
    }
  }
  uint64_t Low = LittleEndian(Bar, 4);
  // Bit 0 set marks an I/O BAR under the PCI BAR encoding, so only an unassigned-by-board memory
  // BAR's address is examined further.
  if (Assigned || (Low & 1) != 0) {
    return; // the board's own memory, or an I/O BAR
  }
  // Type bits 2:1 equal to 10b mark a 64-bit BAR, whose upper half is at 0x14-0x17. For example,
  // raw bytes 04 00 00 F0 00 00 00 00 give base 0xF0000000, which fails.
  bool Is64Bit = (Low & 0x6) == 0x4;
  uint64_t Base = (Is64Bit ? LittleEndian(Bar, 8) : Low) & ~(uint64_t)0xF;
  // Zero and all ones (with the four flag bits masked) both count as no address, so bytes that
  // leave BAR 0 unassigned pass.
  uint64_t Unassigned = Is64Bit ? 0xFFFFFFFFFFFFFFF0ull : 0xFFFFFFF0ull;
  if (Base != 0 && Base != Unassigned) {
    R.Fail(LastPath, "bytes that give BAR 0 no memory address: " + text::Hex(Base) +
                         " is not board RAM, so the board cannot back it (\"bar0\": \"mem32\" or \"mem64\" gives "
                         "BAR 0 device memory)");
  }
}

// Either a raw image of at most 256 bytes is taken as given, or keywords are sized and built into
// an image by BuildVpdImage. Giving both or neither fails.
PciVpdEntry ParseVpd(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path, {"at", "polls", "keywords", "image"});
  PciVpdEntry Vpd;
  if (Node.contains("at")) {
    // The 0xF8 cap and the 0x40 floor keep the capability past the 64-byte standard header and
    // inside the first 256 bytes.
    Vpd.Offset = (uint8_t)R.Unsigned(Node["at"], Path + ".at", 0xF8);
    if (Vpd.Offset < 0x40) {
      R.Fail(Path + ".at", "a capability offset from 0x40 to 0xF8");
    }
  }
  if (Node.contains("polls")) {
    if (Node["polls"].is_string() && Node["polls"].get<std::string>() == "never") {
      // The string "never" maps to UINT32_MAX, the value PciVpdEntry reserves for a read that
      // never completes. Numbers are capped at 1000000, so they stay below it.
      Vpd.Polls = UINT32_MAX;
    } else {
      Vpd.Polls = (uint32_t)R.Unsigned(Node["polls"], Path + ".polls", 1000000);
    }
  }
  if (Node.contains("keywords") == Node.contains("image")) {
    R.Fail(Path, "either keywords or image");
  }
  if (Node.contains("image")) {
    Vpd.Image = R.Bytes(Node["image"], Path + ".image");
    if (Vpd.Image.size() > 256) {
      R.Fail(Path + ".image", "at most 256 bytes");
    }
    return Vpd;
  }
  const json &List = Node["keywords"];
  R.Array(List, Path + ".keywords");
  std::vector<VpdKeyword> Keywords;
  // A fixed 23-byte allowance covers the identifier resource, the read-only tag with its two
  // length bytes, and the end tag. Each keyword then adds 3 header bytes plus its data.
  size_t Size = 3 + 16 + 3 + 1;
  for (size_t Index = 0; Index < List.size(); Index++) {
    std::string Item = JsonReader::Element(Path + ".keywords", Index);
    R.Object(List[Index], Item, {"name", "data", "length"});
    VpdKeyword K;
    // A missing name becomes empty and then fails the two-character check. Missing data is allowed
    // and yields a zero-length keyword.
    K.Name = List[Index].contains("name") ? R.String(List[Index]["name"], Item + ".name") : "";
    if (K.Name.size() != 2) {
      R.Fail(Item + ".name", "a two-character keyword name like \"V2\"");
    }
    K.Data = List[Index].contains("data") ? R.String(List[Index]["data"], Item + ".data") : "";
    // 255 is the most the one-byte length field written by BuildVpdImage can hold.
    if (K.Data.size() > 255) {
      R.Fail(Item + ".data", "at most 255 characters");
    }
    // An explicit length replaces only the length byte; the data written is still all of K.Data,
    // so the byte may differ from the stored data's size.
    if (List[Index].contains("length")) {
      K.Length = (uint8_t)R.Unsigned(List[Index]["length"], Item + ".length", 0xFF);
    }
    Size += 3 + K.Data.size();
    Keywords.push_back(K);
  }
  // For example, two keywords with 10 and 20 data bytes give 23 + 13 + 23 = 59. Passing this check
  // means the resize to 256 in BuildVpdImage only pads and never cuts a keyword off.
  if (Size > 256) {
    R.Fail(Path + ".keywords", "keywords that fit in the 256-byte image");
  }
  Vpd.Image = BuildVpdImage(Keywords);
  return Vpd;
}

// Parses one function and then checks its raw configuration bytes against its BAR 0 kind.
// CheckBar0 runs last because it needs Bar0, including the default that "mac" may set, and the
// complete Config map.
PciFunctionEntry ParseFunction(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path,
           {"at", "id", "class", "subsystem", "rom", "bar0", "mac", "vpd", "config", "replacesHostBridge"});
  PciFunctionEntry F;
  if (!Node.contains("at") || !Node.contains("id")) {
    R.Fail(Path, "a function with \"at\" and \"id\"");
  }
  ParseAddress(R, Node["at"], Path + ".at", F.Bus, F.Device, F.Function);
  bool Replaces = Node.contains("replacesHostBridge") &&
                  R.Boolean(Node["replacesHostBridge"], Path + ".replacesHostBridge");
  // The address and the flag must agree: 0:00.0 requires "replacesHostBridge": true, and the flag
  // is refused at any other address.
  if (IsHostBridgeAddress(F.Bus, F.Device, F.Function) != Replaces) {
    R.Fail(Replaces ? Path + ".replacesHostBridge" : Path + ".at",
           Replaces ? "\"replacesHostBridge\" only on a function at 0:00.0"
                    : "an address other than 0:00.0, the host bridge's (\"replacesHostBridge\": true puts this "
                      "function there instead; its offsets 0xC0-0xCB stay the indirect register window)");
  }
  // id is read as one 32-bit value; its low 16 bits are what the "mac" default and ApplyPci
  // compare with 0x14E4.
  F.Identifier = (uint32_t)R.Unsigned(Node["id"], Path + ".id", 0xFFFFFFFF);
  if (Node.contains("class")) {
    F.ClassCode = (uint32_t)R.Unsigned(Node["class"], Path + ".class", 0xFFFFFF);
  }
  if (Node.contains("subsystem")) {
    F.Subsystem = (uint32_t)R.Unsigned(Node["subsystem"], Path + ".subsystem", 0xFFFFFFFF);
  }
  if (Node.contains("rom")) {
    F.Rom = (uint32_t)R.Unsigned(Node["rom"], Path + ".rom", 0xFFFFFFFF);
  }
  if (Node.contains("bar0")) {
    F.Bar0 = R.String(Node["bar0"], Path + ".bar0");
    if (F.Bar0 != "none" && F.Bar0 != "mem32" && F.Bar0 != "mem64" && F.Bar0 != "io" && F.Bar0 != "unassigned") {
      R.Fail(Path + ".bar0", "\"mem32\", \"mem64\", \"io\", \"unassigned\" or \"none\"");
    }
  }
  if (Node.contains("mac")) {
    F.Mac = R.Bytes(Node["mac"], Path + ".mac");
    if (F.Mac->size() != 6) {
      R.Fail(Path + ".mac", "six MAC bytes");
    }
    // A MAC with no explicit bar0 defaults to mem32, so ApplyPci has device memory to place it in.
    // Identifiers whose low 16 bits are 0x14E4 are the exception: ApplyPci writes their MAC into
    // extended configuration bytes instead.
    if (!Node.contains("bar0") && (F.Identifier & 0xFFFF) != 0x14E4) {
      F.Bar0 = "mem32";
    }
  }
  if (Node.contains("vpd")) {
    F.Vpd = ParseVpd(R, Node["vpd"], Path + ".vpd");
  }
  // KeyPaths keeps each offset's JSON path, so CheckBar0 can name the exact entry that wrote a BAR
  // byte.
  std::map<unsigned, std::string> KeyPaths;
  if (Node.contains("config")) {
    if (!Node["config"].is_object()) {
      R.Fail(Path + ".config", "an object of configuration offset to bytes");
    }
    for (auto It = Node["config"].begin(); It != Node["config"].end(); ++It) {
      std::string Item = JsonReader::Member(Path + ".config", It.key());
      unsigned Offset =
          (unsigned)R.KeyNumber(It.key(), Item, 0xFFF, "a configuration offset from 0 to 0xFFF as the key");
      std::vector<uint8_t> Bytes = R.Bytes(It.value(), Item);
      // Offset plus length must not pass 4096. For example, offset 0xFFE with 3 bytes reaches 4097
      // and fails.
      if (Offset + Bytes.size() > 4096) {
        R.Fail(Item, "bytes inside the 4 KiB configuration space");
      }
      F.Config[Offset] = Bytes;
      KeyPaths[Offset] = Item;
    }
  }
  CheckBar0(R, F, KeyPaths);
  return F;
}

} // namespace

std::vector<uint8_t> BuildVpdImage(const std::vector<VpdKeyword> &Keywords) {
  static const char Identifier[] = "Onboard network";
  std::vector<uint8_t> Image;
  Image.push_back(0x82); // identifier string
  // The identifier tag's two-byte length is little-endian: the string's length without its
  // terminating NUL, then a zero high byte.
  Image.push_back(sizeof Identifier - 1);
  Image.push_back(0);
  Image.insert(Image.end(), Identifier, Identifier + sizeof Identifier - 1);
  size_t ReadOnlyLength = 0;
  for (const VpdKeyword &K : Keywords) {
    // The read-only length counts only the keyword bytes (3 header bytes plus data each), written
    // little-endian in the next two bytes.
    ReadOnlyLength += 3 + K.Data.size();
  }
  Image.push_back(0x90); // read-only VPD resource
  Image.push_back((uint8_t)ReadOnlyLength);
  Image.push_back((uint8_t)(ReadOnlyLength >> 8));
  for (const VpdKeyword &K : Keywords) {
    Image.push_back((uint8_t)K.Name[0]);
    Image.push_back((uint8_t)K.Name[1]);
    // An explicit Length replaces the length byte while the full Data is still written, so a
    // keyword's stated and real sizes can differ.
    Image.push_back(K.Length.value_or((uint8_t)K.Data.size()));
    Image.insert(Image.end(), K.Data.begin(), K.Data.end());
  }
  Image.push_back(0x78); // end tag
  // Pads with zeros to a fixed 256 bytes. ParseVpd's size checks keep the content within that, so
  // nothing is truncated.
  Image.resize(256, 0);
  return Image;
}

// Fills D.Pci from three optional lists, and marks it Present even when the section is empty.
// Duplicate addresses and the memory BAR limit are checked across functions here, since
// ParseFunction sees only one function at a time.
void ParsePciSection(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Object(Node, Path, {"rootComplexes", "bridges", "functions"});
  PciDescription &P = D.Pci;
  P.Present = true;
  if (Node.contains("rootComplexes")) {
    const json &List = Node["rootComplexes"];
    R.Array(List, Path + ".rootComplexes");
    for (size_t Index = 0; Index < List.size(); Index++) {
      std::string Item = JsonReader::Element(Path + ".rootComplexes", Index);
      R.Object(List[Index], Item, {"index", "base", "limit"});
      if (!List[Index].contains("base") || !List[Index].contains("limit")) {
        R.Fail(Item, "a root complex with \"base\" and \"limit\" bus numbers");
      }
      // Without "index", the array position is the index, so a fifth unindexed entry gets 4 and
      // fails. A repeated index overwrites the earlier range.
      unsigned RootIndex =
          List[Index].contains("index") ? (unsigned)R.Unsigned(List[Index]["index"], Item + ".index", 3) : Index;
      if (RootIndex > 3) {
        R.Fail(Item, "at most four root complexes (index 0 to 3)");
      }
      // base and limit are each capped at 0xFF, but they are not compared with each other.
      P.RootBusRanges[RootIndex] = {(uint8_t)R.Unsigned(List[Index]["base"], Item + ".base", 0xFF),
                                    (uint8_t)R.Unsigned(List[Index]["limit"], Item + ".limit", 0xFF)};
    }
  }
  if (Node.contains("bridges")) {
    const json &List = Node["bridges"];
    R.Array(List, Path + ".bridges");
    for (size_t Index = 0; Index < List.size(); Index++) {
      std::string Item = JsonReader::Element(Path + ".bridges", Index);
      R.Object(List[Index], Item, {"at", "secondary", "subordinate"});
      if (!List[Index].contains("at") || !List[Index].contains("secondary") ||
          !List[Index].contains("subordinate")) {
        R.Fail(Item, "a bridge with \"at\", \"secondary\" and \"subordinate\"");
      }
      PciBridgeEntry Bridge;
      ParseAddress(R, List[Index]["at"], Item + ".at", Bridge.Bus, Bridge.Device, Bridge.Function);
      // A bridge may never take the host bridge's address; only a function may, through
      // replacesHostBridge.
      if (IsHostBridgeAddress(Bridge.Bus, Bridge.Device, Bridge.Function)) {
        R.Fail(Item + ".at", "an address other than 0:00.0, the host bridge's");
      }
      Bridge.Secondary = (uint8_t)R.Unsigned(List[Index]["secondary"], Item + ".secondary", 0xFF);
      Bridge.Subordinate = (uint8_t)R.Unsigned(List[Index]["subordinate"], Item + ".subordinate", 0xFF);
      P.Bridges.push_back(Bridge);
    }
  }
  if (Node.contains("functions")) {
    const json &List = Node["functions"];
    R.Array(List, Path + ".functions");
    size_t MemoryBars = 0;
    for (size_t Index = 0; Index < List.size(); Index++) {
      std::string Item = JsonReader::Element(Path + ".functions", Index);
      PciFunctionEntry F = ParseFunction(R, List[Index], Item);
      // Each new function is compared with every earlier one, and a duplicate is reported at the
      // later entry's path.
      for (const PciFunctionEntry &Before : P.Functions) {
        if (Before.Bus == F.Bus && Before.Device == F.Device && Before.Function == F.Function) {
          R.Fail(Item + ".at", "a function address not listed before");
        }
      }
      // The counter advances only for memory BAR 0s, including the mem32 default that a MAC
      // implies, so the seventeenth such function fails.
      if ((F.Bar0 == "mem32" || F.Bar0 == "mem64") && ++MemoryBars > kMaxMemoryBars) {
        R.Fail(Item, "at most " + std::to_string(kMaxMemoryBars) +
                         " functions with a memory BAR 0 (each takes 2 MiB of board RAM)");
      }
      P.Functions.push_back(std::move(F));
    }
  }
}

// Applies root bus ranges, then bridges, then functions. Within a function the order is header
// fields, BAR 0, MAC, VPD, and raw Config bytes last, so raw bytes override anything written
// before them.
void ApplyPci(const PciDescription &D, Board &B) {
  // Every board has the host bridge and its indirect window, "pci" key or
  // not: without one the root complexes' bus ranges would read all ones
  // rather than the 0 an unlisted root complex reads.
  PciModel &Pci = PciOf(B);
  for (const auto &[Index, Range] : D.RootBusRanges) {
    Pci.SetRootBusRange(Index, Range.first, Range.second);
  }
  for (const PciBridgeEntry &Bridge : D.Bridges) {
    Pci.AddBridge(Bridge.Bus, Bridge.Device, Bridge.Function, Bridge.Secondary, Bridge.Subordinate);
    char Text[96];
    std::snprintf(Text, sizeof Text, "PCI: bridge at %s, buses 0x%02X-0x%02X",
                  PciAddressText(Bridge.Bus, Bridge.Device, Bridge.Function).c_str(), Bridge.Secondary,
                  Bridge.Subordinate);
    B.Note(Text);
  }
  for (const PciFunctionEntry &F : D.Functions) {
    PciFunctionModel &Model = Pci.AddFunction(F.Bus, F.Device, F.Function, F.Identifier, F.ClassCode);
    // Subsystem and expansion ROM go to their standard header offsets, 0x2C and 0x30, only when
    // the file gives them.
    if (F.Subsystem) {
      Model.Store(0x2C, 4, *F.Subsystem);
    }
    if (F.Rom) {
      Model.Store(0x30, 4, *F.Rom);
    }
    std::string Bar = "no BAR 0";
    if (F.Bar0 == "mem32" || F.Bar0 == "mem64") {
      // AddMemoryBar returns null when no board RAM is left for the BAR. In that case no MAC is
      // placed and the note reports BAR 0 as unassigned.
      uint8_t *Memory = Pci.AddMemoryBar(Model, F.Bar0 == "mem64");
      if (Memory != nullptr && F.Mac) {
        PciModel::PlaceMac(Memory, F.Mac->data());
      }
      Bar = Memory == nullptr         ? "unassigned BAR 0 (no board RAM for it)"
            : F.Bar0 == "mem64" ? "64-bit memory BAR 0"
                                : "32-bit memory BAR 0";
    } else if (F.Bar0 == "io") {
      // 0xE001 sets bit 0 to mark I/O space with base 0xE000. CheckBar0 starts from these same
      // bytes.
      Model.Store(0x10, 4, 0xE001);
      Bar = "I/O BAR 0";
    } else if (F.Bar0 == "unassigned") {
      // Written explicitly so BAR 0 reads zero; "none" stores nothing and leaves BAR 0 as
      // AddFunction set it.
      Model.Store(0x10, 4, 0);
      Bar = "unassigned BAR 0";
    }
    if (F.Mac && (F.Identifier & 0xFFFF) == 0x14E4) {
      // These controllers show their MAC in extended configuration bytes.
      static const unsigned Family1[6] = {0x145, 0x144, 0x143, 0x142, 0x141, 0x140};
      static const unsigned Others[6] = {0x147, 0x146, 0x145, 0x142, 0x141, 0x140};
      // The six MAC bytes go to descending extended offsets, so byte 0 lands at the highest
      // register. One identifier uses 0x140-0x145, and the others use 0x140-0x142 and 0x145-0x147.
      const unsigned *Registers = F.Identifier == 0x165F14E4 ? Family1 : Others;
      for (unsigned Index = 0; Index < 6; Index++) {
        Model.Config[Registers[Index]] = (*F.Mac)[Index];
      }
    }
    if (F.Vpd) {
      Pci.AddVpd(Model, F.Vpd->Offset, F.Vpd->Image, F.Vpd->Polls);
    }
    // Raw bytes go last, overriding BAR 0, MAC and VPD bytes written above. Offsets stay below
    // 4096 because ParseFunction checked each entry's end.
    for (const auto &[Offset, Bytes] : F.Config) {
      for (size_t Index = 0; Index < Bytes.size(); Index++) {
        Model.Config[Offset + Index] = Bytes[Index];
      }
    }
    char Text[160];
    std::snprintf(Text, sizeof Text, "PCI: function %s id 0x%08X class 0x%06X, %s%s",
                  PciAddressText(F.Bus, F.Device, F.Function).c_str(), F.Identifier, F.ClassCode, Bar.c_str(),
                  F.Vpd ? (F.Vpd->Polls == UINT32_MAX ? ", VPD that never completes" : ", VPD") : "");
    B.Note(Text);
  }
}

} // namespace sim
