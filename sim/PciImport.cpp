// Imports a real machine's PCI configuration (lspci -xxxx text or a sysfs
// tree) into the `pci` section of a board file.
#include "sim/PciImport.h"
#include "HexText.h"

#include "sim/Description.h"
#include "sim/Pci.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace sim {

namespace {

// The full extended configuration space, read from each sysfs config file; an lspci capture may be
// shorter.
constexpr size_t kConfigSize = 4096;
// The standard configuration header. A function captured with fewer bytes is left out of the
// board.
constexpr size_t kHeaderSize = 64;
// A board backs at most this many memory BAR 0s (docs/board-format.md).
// A machine has at most 256 buses of 32 devices of 8 functions.
constexpr size_t kMaxFunctions = 256 * 32 * 8;
// Capability list entries followed before a list is taken as looping.
constexpr unsigned kMaxCapabilities = 48;

using text::Hex;

// Hex digits at Text[At...], exactly Count of them, at most Max.
bool HexDigits(const std::string &Text, size_t At, size_t Count, unsigned Max, unsigned &Value) {
  // Exactly Count digits are required, so the bus "5" does not parse here while "05" does. The Max
  // bound then applies: device "20" is 32, above 0x1F, and fails.
  if (At + Count > Text.size()) {
    return false;
  }
  Value = 0;
  for (size_t Index = At; Index < At + Count; Index++) {
    char C = Text[Index];
    int Digit = C >= '0' && C <= '9'   ? C - '0'
                : C >= 'a' && C <= 'f' ? C - 'a' + 10
                : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                       : -1;
    if (Digit < 0) {
      return false;
    }
    Value = Value * 16 + (unsigned)Digit;
  }
  return Value <= Max;
}

// "BB:DD.F" at Text[At...], as lspci and sysfs write it.
bool ParseBusDevFn(const std::string &Text, size_t At, CapturedFunction &F) {
  // Each separator's index is checked against the size before it is read, so a short string fails
  // instead of reading past the end.
  return HexDigits(Text, At, 2, 0xFF, F.Bus) && At + 2 < Text.size() && Text[At + 2] == ':' &&
         HexDigits(Text, At + 3, 2, 0x1F, F.Device) && At + 5 < Text.size() && Text[At + 5] == '.' &&
         HexDigits(Text, At + 6, 1, 7, F.Function);
}

// "[DDDD:]BB:DD.F" at the start of Text; Length gets its length.
bool ParseAddress(const std::string &Text, bool DomainRequired, CapturedFunction &F, size_t &Length) {
  // A domain is taken only when the text has at least 12 characters with ':' at position 4, as in
  // "0000:00:1f.3". Otherwise the 7-character form "00:1f.3" is tried from the start, with domain
  // 0.
  if (Text.size() >= 12 && Text[4] == ':' && HexDigits(Text, 0, 4, 0xFFFF, F.Domain) && ParseBusDevFn(Text, 5, F)) {
    Length = 12;
    return true;
  }
  F.Domain = 0;
  Length = 7;
  // ReadSysfs passes DomainRequired, so there a name without a domain is skipped; lspci lines may
  // have either form.
  return !DomainRequired && ParseBusDevFn(Text, 0, F);
}

std::string AddressText(const CapturedFunction &F) {
  std::string Text = PciAddressText(F.Bus, F.Device, F.Function);
  // A nonzero domain gets a four-digit prefix and a ':' in front of the bus:device.function text.
  return F.Domain == 0 ? Text : Hex(F.Domain, 4).substr(2) + ":" + Text;
}

// A little-endian 32-bit read. Bytes past the capture's end count as 0, matching what the board
// reads for uncaptured bytes.
uint32_t Dword(const std::vector<uint8_t> &Config, size_t At) {
  uint32_t Value = 0;
  for (size_t Byte = 0; Byte < 4; Byte++) {
    Value |= (uint32_t)(At + Byte < Config.size() ? Config[At + Byte] : 0) << (8 * Byte);
  }
  return Value;
}

// Sorting by domain, bus, device and function puts the function list in address order and puts
// duplicates next to each other, so a single pass finds them.
void SortAndCheck(PciCapture &Capture, const std::string &Where) {
  std::string At = Where.empty() ? "" : Where + ": ";
  // A board without functions is no machine's: an empty or wrong capture.
  if (Capture.Functions.empty()) {
    throw CaptureError(At + "no PCI function in it");
  }
  auto Key = [](const CapturedFunction &F) { return std::make_tuple(F.Domain, F.Bus, F.Device, F.Function); };
  std::sort(Capture.Functions.begin(), Capture.Functions.end(),
            [&](const CapturedFunction &A, const CapturedFunction &B) { return Key(A) < Key(B); });
  for (size_t Index = 1; Index < Capture.Functions.size(); Index++) {
    if (Key(Capture.Functions[Index - 1]) == Key(Capture.Functions[Index])) {
      throw CaptureError(At + "function " + AddressText(Capture.Functions[Index]) + " is captured twice");
    }
  }
}

// The configuration offset of the function's VPD capability (ID 3), found
// by following the captured capability list, or 0.
unsigned VpdCapability(const std::vector<uint8_t> &Config) {
  // Bit 4 of the status register at 0x06 says a capability list exists. Without that bit, or
  // without a full header, there is nothing to follow.
  if (Config.size() < kHeaderSize || (Config[0x06] & 0x10) == 0) {
    return 0;
  }
  // The pointer's low two bits are masked off. A pointer below 0x40 ends the walk, since it would
  // point into the header.
  unsigned At = Config[0x34] & 0xFC;
  // kMaxCapabilities bounds the walk, so a list whose next pointers loop ends with 0 instead of
  // spinning. At + 1 must be captured to read the next pointer.
  for (unsigned Step = 0; Step < kMaxCapabilities && At >= 0x40 && At + 1 < Config.size(); Step++) {
    if (Config[At] == 3) {
      return At;
    }
    At = Config[At + 1] & 0xFC;
  }
  return 0;
}

} // namespace

// Reads lspci text line by line: an address line starts a new function, and each following hex row
// must continue that function's bytes at the next 16-byte offset.
PciCapture ReadLspci(const std::string &Text) {
  PciCapture Capture;
  CapturedFunction *Current = nullptr;
  size_t LineNumber = 0;
  for (size_t Begin = 0; Begin < Text.size();) {
    size_t End = Text.find('\n', Begin);
    End = End == std::string::npos ? Text.size() : End;
    std::string Line = Text.substr(Begin, End - Begin);
    Begin = End + 1;
    LineNumber++;
    // Trailing CR, spaces and tabs are dropped, so CRLF files and padded rows parse like plain
    // ones.
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' ' || Line.back() == '\t')) {
      Line.pop_back();
    }
    if (Line.find_first_not_of(" \t") == std::string::npos) {
      continue; // the blank line between functions
    }
    if (Line[0] == ' ' || Line[0] == '\t') {
      continue; // what lspci -v adds under a function
    }
    std::string Where = "line " + std::to_string(LineNumber);
    CapturedFunction F;
    size_t Length = 0;
    // An address counts only when a space or the end of the line follows it, so text that merely
    // begins like an address is not taken as one.
    if (ParseAddress(Line, false, F, Length) && (Line.size() == Length || Line[Length] == ' ')) {
      if (Capture.Functions.size() >= kMaxFunctions) {
        throw CaptureError(Where + ": more functions than a machine has");
      }
      Capture.Functions.push_back(F);
      // Current points into the vector. push_back may reallocate, but Current is reset right after
      // each push and used only until the next one.
      Current = &Capture.Functions.back();
      continue;
    }
    // A row: "OFFSET: XX XX ...", the offset in hex, sixteen bytes at most.
    size_t Colon = Line.find(':');
    unsigned Offset = 0;
    // The offset before the ':' is one to three hex digits, up to 0xFFF; for example, "40" gives
    // 0x40 and "100" gives 0x100.
    bool IsRow = Colon != std::string::npos && Colon >= 1 && Colon <= 3 && HexDigits(Line, 0, Colon, 0xFFF, Offset);
    std::vector<uint8_t> Bytes;
    for (size_t At = Colon + 1; IsRow && At < Line.size();) {
      unsigned Byte = 0;
      // Each byte must be a space followed by two hex digits, three characters per step. A
      // seventeenth byte makes the line not a row at all.
      if (Line[At] != ' ' || !HexDigits(Line, At + 1, 2, 0xFF, Byte) || Bytes.size() == 16) {
        IsRow = false;
        break;
      }
      Bytes.push_back((uint8_t)Byte);
      At += 3;
    }
    if (!IsRow || Bytes.empty()) {
      throw CaptureError(Where + ": expected a function (\"00:1f.3 Audio device: ...\") or a row of configuration "
                                 "bytes (\"40: 05 70 80 00 ...\"), as lspci -xxxx prints them");
    }
    if (Current == nullptr) {
      throw CaptureError(Where + ": configuration bytes before any function");
    }
    // Rows must arrive in order and without gaps: a row's offset must equal the bytes gathered so
    // far and be a multiple of 16. A short row can therefore only be the last.
    if (Offset != Current->Config.size() || Offset % 16 != 0) {
      throw CaptureError(Where + ": a row at offset " + Hex(Offset, 2) + " where the row at " +
                         Hex(Current->Config.size(), 2) + " was expected");
    }
    Current->Config.insert(Current->Config.end(), Bytes.begin(), Bytes.end());
  }
  SortAndCheck(Capture, "the lspci output");
  return Capture;
}

// Lists the directory, keeps entries named like "0000:00:1f.3", and reads up to 4096 bytes from
// each one's config file. Other entries are skipped silently.
PciCapture ReadSysfs(const std::string &Directory) {
  namespace fs = std::filesystem;
  PciCapture Capture;
  std::error_code Error;
  fs::directory_iterator It(Directory, Error), End;
  if (Error) {
    throw CaptureError(Directory + ": " + Error.message());
  }
  // increment(Error) reports a failure through Error instead of throwing, so each step checks it.
  for (; It != End; It.increment(Error)) {
    if (Error) {
      throw CaptureError(Directory + ": " + Error.message());
    }
    std::string Name = It->path().filename().string();
    CapturedFunction F;
    size_t Length = 0;
    if (!ParseAddress(Name, true, F, Length) || Length != Name.size()) {
      continue;
    }
    if (Capture.Functions.size() >= kMaxFunctions) {
      throw CaptureError(Directory + ": more functions than a machine has");
    }
    std::ifstream In(It->path() / "config", std::ios::binary);
    F.Config.resize(kConfigSize);
    In.read(reinterpret_cast<char *>(F.Config.data()), (std::streamsize)kConfigSize);
    // On a short read the stream fails and gcount holds the bytes actually read, so the vector
    // shrinks to them; for example, a 256-byte config file keeps 256 bytes.
    F.Config.resize(In ? kConfigSize : (size_t)std::max<std::streamsize>(In.gcount(), 0));
    // A file that is unreadable or empty leaves no bytes; the function is noted and skipped
    // instead of failing the import.
    if (F.Config.empty()) {
      Capture.Notes.push_back(AddressText(F) + ": no readable config file: left out");
      continue;
    }
    Capture.Functions.push_back(std::move(F));
  }
  // The caller names the directory.
  SortAndCheck(Capture, "");
  return Capture;
}

// Turns each sorted capture into a board-file function entry, leaving out with a note anything the
// board cannot hold. It also derives root complex 0's bus limit from the highest bus seen. Capture
// is non-const because notes are appended to it.
nlohmann::ordered_json ImportedBoard(PciCapture &Capture, const std::string &Source) {
  using ojson = nlohmann::ordered_json;
  ojson Functions = ojson::array();
  unsigned MemoryBars = 0, LastBus = 0;
  auto Note = [&](const CapturedFunction &F, const std::string &Text) {
    Capture.Notes.push_back(AddressText(F) + ": " + Text);
  };
  for (const CapturedFunction &F : Capture.Functions) {
    const std::vector<uint8_t> &C = F.Config;
    if (F.Domain != 0) {
      Note(F, "left out: the board has one PCI segment (domain 0000)");
      continue;
    }
    if (C.size() < kHeaderSize) {
      Note(F, "left out: only " + std::to_string(C.size()) + " bytes captured, less than the 64-byte header");
      continue;
    }
    uint32_t Identifier = Dword(C, 0x00);
    // A vendor ID of 0xFFFF is what an absent function reads.
    if ((Identifier & 0xFFFF) == 0xFFFF) {
      Note(F, "left out: it reads all ones, as an absent function does");
      continue;
    }
    // Past kMaxListEntries functions, the rest are noted and dropped instead of failing the
    // import.
    if (Functions.size() == kMaxListEntries) {
      Note(F, "left out: a board file lists at most " + std::to_string(kMaxListEntries) + " functions");
      continue;
    }
    if (C.size() < 256) {
      Note(F, "only " + std::to_string(C.size()) +
                  " bytes captured (lspci run without root shows 64): the rest reads 0 on the board");
    }
    ojson Entry;
    Entry["at"] = PciAddressText(F.Bus, F.Device, F.Function);
    Entry["id"] = Hex(Identifier, 8);
    // The class code is the upper 24 bits of the dword at 0x08, above the revision byte; for
    // example, 0x02000003 gives 0x020000.
    Entry["class"] = Hex(Dword(C, 0x08) >> 8, 6);
    if (F.Bus == 0 && F.Device == 0 && F.Function == 0) {
      Entry["replacesHostBridge"] = true;
      Note(F, "replaces the board's host bridge; its offsets 0xC0-0xCB stay the root complex's indirect register "
              "window");
    }
    // BAR 0, the one BAR the firmware reads through: a memory BAR at a real
    // address moves to board RAM, whose contents the capture does not hold.
    size_t BarBegin = 0, BarEnd = 0; // configuration bytes the board sets itself
    uint32_t Low = Dword(C, 0x10);
    if ((Low & 1) == 0) {
      bool Is64Bit = (Low & 6) == 4;
      // A 64-bit BAR takes the dword at 0x14 as its upper half, and the four flag bits are masked
      // off.
      uint64_t Base = (Is64Bit ? (uint64_t)Dword(C, 0x14) << 32 | Low : Low) & ~(uint64_t)0xF;
      uint64_t Unassigned = Is64Bit ? 0xFFFFFFFFFFFFFFF0ull : 0xFFFFFFF0ull;
      if (Base != 0 && Base != Unassigned) {
        // BarBegin and BarEnd mark BAR 0's 4 or 8 bytes so the config copy below skips them.
        // CheckBar0 would refuse raw bytes over an assigned BAR 0, and an unassigned one keeps
        // ApplyPci's zero.
        BarBegin = 0x10;
        BarEnd = Is64Bit ? 0x18 : 0x14;
        std::string Where = "BAR 0 (" + Hex(Base, 0) + ", " + (Is64Bit ? "64" : "32") + "-bit memory)";
        // Uses the same kMaxMemoryBars limit that ParsePciSection enforces, so the generated file
        // loads.
        if (MemoryBars < kMaxMemoryBars) {
          MemoryBars++;
          Entry["bar0"] = Is64Bit ? "mem64" : "mem32";
          Note(F, Where + " moves to board RAM; the device's registers there are not captured and read 0");
        } else {
          Entry["bar0"] = "unassigned";
          Note(F, Where + " left unassigned: the board backs at most " + std::to_string(kMaxMemoryBars) +
                      " memory BAR 0s");
        }
      }
    }
    if (unsigned Vpd = VpdCapability(C); Vpd != 0) {
      // An offset above 0xF8 cannot be given as "at", so such a capability is dropped without a
      // note.
      if (Vpd <= 0xF8) {
        // An empty image passes ParseVpd, which sees only "image" and accepts zero bytes, leaving
        // the VPD without content.
        Entry["vpd"] = {{"at", Hex(Vpd, 2)}, {"image", ojson::array()}};
        Note(F, "VPD capability at " + Hex(Vpd, 2) +
                    ": the VPD itself is not in configuration space, so its reads return zeros (give \"vpd\" "
                    "keywords or an image)");
      }
    }
    // The captured bytes, a row of sixteen per key as lspci shows them;
    // rows of zeros are left out (unlisted bytes read 0).
    ojson Config = ojson::object();
    // Each row of up to 16 bytes is cut around BAR 0. For example, with BAR 0 at 0x10-0x13, the
    // row at 0x10 yields only 0x14-0x1F. A piece that is all zeros is omitted.
    for (size_t Row = 0; Row < C.size(); Row += 16) {
      size_t RowEnd = std::min(Row + 16, C.size());
      for (size_t Begin = Row; Begin < RowEnd;) {
        if (Begin >= BarBegin && Begin < BarEnd) {
          Begin = BarEnd;
          continue;
        }
        // End stops at BarBegin when the BAR starts inside this row after Begin, so the bytes
        // before it form their own key.
        size_t End = Begin < BarBegin && RowEnd > BarBegin ? BarBegin : RowEnd;
        if (std::any_of(C.begin() + (long)Begin, C.begin() + (long)End, [](uint8_t B) { return B != 0; })) {
          Config[Hex(Begin, 3)] = text::HexBytes(&C[Begin], End - Begin);
        }
        Begin = End;
      }
    }
    Entry["config"] = Config;
    LastBus = std::max(LastBus, F.Bus);
    // The header type at 0x0E has its multifunction bit masked. Type 1 is a bridge, and its
    // subordinate bus number at 0x1A widens the range root complex 0 must cover.
    if ((C[0x0E] & 0x7F) == 1) {
      LastBus = std::max<unsigned>(LastBus, C[0x1A]); // a bridge's subordinate bus
    }
    Functions.push_back(Entry);
  }
  Capture.Notes.push_back("root complex 0 spans buses 0x00-" + Hex(LastBus, 2) +
                          ", the buses captured: bus ranges are not in configuration space");
  ojson Board;
  Board["name"] = "imported";
  Board["summary"] = "PCI configuration imported from " + Source + " (" + std::to_string(Functions.size()) +
                     " functions)";
  // Only root complex 0 is written, spanning bus 0 through the highest bus seen, because captures
  // carry no bus ranges.
  Board["pci"] = {{"rootComplexes", ojson::array({{{"index", 0}, {"base", "0x00"}, {"limit", Hex(LastBus, 2)}}})},
                  {"functions", Functions}};
  return Board;
}

} // namespace sim
