// The PCI model of the virtual board.
#include "sim/Pci.h"
#include "HexText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sim {
namespace {
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

// The root complex's indirect register window at 0:0.0.
constexpr unsigned kIndirectAddress = 0xC4;
constexpr unsigned kIndirectData = 0xC8;

constexpr uint16_t kVpdComplete = 0x8000;

constexpr unsigned kCapabilitiesPointer = 0x34;
constexpr unsigned kFirstCapabilityOffset = 0x40;
constexpr uint8_t kVpdCapabilityId = 3;
// The last dword of the 256 VPD bytes the firmware reads.
constexpr uint16_t kLastVpdDword = 0xFC;

// Undoes Key: bus from bits 15:8, device from bits 7:3, function from bits 2:0; Key 0x0508 gives
// "5:01.0".
std::string FunctionText(unsigned Key) { return PciAddressText(Key >> 8, (Key >> 3) & 0x1F, Key & 7); }

// Where the controller families keep the MAC in BAR 0 memory.
constexpr uint64_t kReceiveAddress = 0x5400;
// The port address registers hold the MAC split in two: its first four bytes at the low register,
// its last two at the high one.
constexpr uint64_t kPortAddressLow = 0x1E2120;
constexpr uint64_t kPortAddressHigh = 0x1E2140;
} // namespace

std::string PciAddressText(unsigned Bus, unsigned Device, unsigned Function) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%X:%02X.%u", Bus, Device, Function);
  return Text;
}

// Bytes are put together little-endian, and any byte past the 4 KiB space reads 0xFF; a 4-byte
// read at 0xFFE returns 0xFFFF in its top half.
uint32_t PciFunctionModel::Read(unsigned Register, unsigned Width) const {
  uint32_t Value = 0;
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    unsigned Offset = Register + Byte;
    Value |= (uint32_t)(Offset < Config.size() ? Config[Offset] : 0xFF) << (8 * Byte);
  }
  return Value;
}

// Bytes that would fall past the configuration space are dropped, not wrapped.
void PciFunctionModel::Store(unsigned Register, unsigned Width, uint32_t Value) {
  for (unsigned Byte = 0; Byte < Width && Register + Byte < Config.size(); Byte++) {
    Config[Register + Byte] = (uint8_t)(Value >> (8 * Byte));
  }
}

// The data port is mapped 4 bytes wide (0xCFC-0xCFF) so that byte and word accesses to any lane
// reach ConfigPorts with their own port number.
PciModel::PciModel(Board &B) : Owner(B) {
  Owner.MapMmio(kEcamBase, kEcamSize, &Ecam);
  Owner.MapPorts(kConfigAddressPort, 1, &Ports);
  Owner.MapPorts(kConfigDataPort, 4, &Ports);
  // The host bridge, whose configuration space holds the indirect window.
  AddFunction(0, 0, 0, 0x14501022, 0x060000);
  // Registering after the host bridge exists puts 0:0.0 in every saved state, which the restore's
  // function count relies on.
  KeepState();
}

void PciModel::KeepState() {
  using FunctionCopy = std::shared_ptr<const PciFunctionModel>;
  struct Saved {
    std::map<uint32_t, uint32_t> IndirectRegisters;
    PendingVpdRead PendingVpd;
    std::map<unsigned, std::vector<unsigned>> CapabilityWalks;
    std::map<unsigned, std::vector<std::string>> VpdNotes;
    uint32_t ConfigAddress;
    std::map<unsigned, bool> IdentifierNoted;
    std::vector<FunctionCopy> Functions; // in the order of their addresses
  };
  // A function unchanged since the last save shares that copy.
  auto Last = std::make_shared<std::vector<FunctionCopy>>();
  auto Same = [](const PciFunctionModel &A, const PciFunctionModel &B) {
    return A.Config == B.Config && A.BarMemory == B.BarMemory && A.VpdCapability == B.VpdCapability &&
           A.VpdImage == B.VpdImage && A.VpdPolls == B.VpdPolls && A.VpdPollsLeft == B.VpdPollsLeft &&
           A.VpdBusy == B.VpdBusy;
  };
  Owner.Keep(Board::KeptPart{
      [this, Last, Same] {
        auto S = std::make_shared<Saved>(
            Saved{IndirectRegisters, PendingVpd, CapabilityWalks, VpdNotes, ConfigAddress, IdentifierNoted, {}});
        for (const auto &[Address, F] : Functions) {
          size_t Index = S->Functions.size();
          // The comparison is by position in the address-ordered map, so it matches the right
          // function only while no function has been added in between.
          bool Unchanged = Index < Last->size() && Same(*(*Last)[Index], *F);
          S->Functions.push_back(Unchanged ? (*Last)[Index] : std::make_shared<const PciFunctionModel>(*F));
        }
        *Last = S->Functions;
        return std::shared_ptr<const void>(std::move(S));
      },
      [this](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        // A restore needs the same number of functions; AddFunction after a save changes the
        // count, and UntrackedChanges tells the board so.
        if (S.Functions.size() != Functions.size()) {
          throw std::logic_error("the PCI model restored with other functions than it has");
        }
        IndirectRegisters = S.IndirectRegisters;
        PendingVpd = S.PendingVpd;
        CapabilityWalks = S.CapabilityWalks;
        VpdNotes = S.VpdNotes;
        ConfigAddress = S.ConfigAddress;
        IdentifierNoted = S.IdentifierNoted;
        size_t Index = 0;
        // Assigning through the existing objects keeps every PciFunctionModel reference and
        // BarMemory pointer the board holds valid across a restore.
        for (auto &[Address, F] : Functions) {
          *F = *S.Functions[Index++];
        }
      },
      [](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        size_t Total = sizeof S + Board::Footprint(S.IndirectRegisters) + Board::Footprint(S.CapabilityWalks) +
                       Board::Footprint(S.VpdNotes) + Board::Footprint(S.IdentifierNoted);
        for (const FunctionCopy &F : S.Functions) {
          Total += sizeof(PciFunctionModel) + F->VpdImage.capacity(); // shared copies counted each time
        }
        return Total;
      }});
  Ecam.StateKept = true;
  Ports.StateKept = true;
}

PciFunctionModel &PciModel::AddFunction(unsigned Bus, unsigned Device, unsigned Function, uint32_t Identifier,
                                        uint32_t ClassCode) {
  // operator[] makes the slot on first use; adding at an address already present overwrites only
  // the identifier and class code and keeps the rest of the configuration.
  auto &Slot = Functions[Key(Bus, Device, Function)];
  if (!Slot) {
    Slot = std::make_unique<PciFunctionModel>();
    Owner.UntrackedChanges++; // a checkpoint taken before does not have it
  }
  Slot->Store(0x00, 4, Identifier);
  // The shift puts the class code in bytes 0x09-0x0B and leaves the revision ID at 0x08 zero;
  // 0x060400 becomes the dword 0x06040000.
  Slot->Store(0x08, 4, ClassCode << 8);
  return *Slot;
}

PciFunctionModel &PciModel::AddBridge(unsigned Bus, unsigned Device, unsigned Function, uint8_t Secondary,
                                      uint8_t Subordinate) {
  PciFunctionModel &F = AddFunction(Bus, Device, Function, 0x14531022, 0x060400);
  F.Config[0x0E] = 0x01; // type 1 header
  // The primary bus number is the bus the bridge itself sits on.
  F.Config[0x18] = (uint8_t)Bus;
  F.Config[0x19] = Secondary;
  F.Config[0x1A] = Subordinate;
  return F;
}

PciFunctionModel *PciModel::Find(unsigned Bus, unsigned Device, unsigned Function) {
  auto It = Functions.find(Key(Bus, Device, Function));
  return It == Functions.end() ? nullptr : It->second.get();
}

void PciModel::SetRootBusRange(unsigned Index, uint8_t Base, uint8_t Limit) {
  // Index & 3 keeps to the four root complexes; Index 1, Base 0x20, Limit 0x3F stores 0x3F200000
  // under 0x1C0A4.
  IndirectRegisters[kRootComplexBusRange + 4 * (Index & 3)] = (uint32_t)Base << 16 | (uint32_t)Limit << 24;
}

uint8_t *PciModel::AddMemoryBar(PciFunctionModel &F, bool Is64Bit) {
  auto *Memory = static_cast<uint8_t *>(Owner.Ram.Allocate(kBarMemorySize));
  uint64_t Address = (uint64_t)(uintptr_t)Memory;
  if (Memory == nullptr || (!Is64Bit && Address > 0xFFFFFFFF)) {
    // No RAM for it, or RAM a 32-bit BAR cannot point at (a host that
    // refused the arena below 4 GiB): BAR 0 stays unassigned.
    F.Store(0x10, 4, 0);
    return nullptr;
  }
  F.BarMemory = Memory;
  // Arena blocks are 64-byte aligned, so the address's low four bits are clear for the BAR's flag
  // bits; 0x4 sets the 64-bit memory type.
  F.Store(0x10, 4, (uint32_t)Address | (Is64Bit ? 0x4 : 0x0));
  if (Is64Bit) {
    F.Store(0x14, 4, (uint32_t)(Address >> 32));
  }
  return F.BarMemory;
}

void PciModel::PlaceMac(uint8_t *BarMemory, const uint8_t Mac[6]) {
  // The whole MAC also goes to the receive address registers, so either controller family finds
  // it.
  std::memcpy(BarMemory + kReceiveAddress, Mac, 6);
  std::memcpy(BarMemory + kPortAddressLow, Mac, 4);
  std::memcpy(BarMemory + kPortAddressHigh, Mac + 4, 2);
}

void PciModel::AddVpd(PciFunctionModel &F, uint8_t Offset, std::vector<uint8_t> Image, uint32_t Polls) {
  // Bit 4 of the status register at 0x06 tells the firmware to follow the capabilities pointer.
  F.Config[0x06] |= 0x10; // capability list present
  // Any offset other than 0x40 gets a PCI Express capability at 0x40 whose next pointer leads to
  // the VPD capability, making the walk two entries long.
  if (Offset != 0x40) {
    F.Config[0x34] = 0x40;
    F.Config[0x40] = 0x10; // PCI Express capability
    F.Config[0x41] = Offset;
  } else {
    F.Config[0x34] = Offset;
  }
  F.Config[Offset] = 0x03;
  // A next pointer of 0 ends the list at the VPD capability.
  F.Config[Offset + 1] = 0x00;
  F.VpdCapability = Offset;
  // resize pads a short image with zeros and cuts a longer one to the 256 bytes the firmware
  // reads.
  Image.resize(256, 0);
  F.VpdImage = std::move(Image);
  F.VpdPolls = Polls;
}

uint32_t PciModel::ConfigRead(unsigned Bus, unsigned Device, unsigned Function, unsigned Register,
                              unsigned Width) {
  // Watching comes before the presence check, so that even an access to an absent function ends a
  // pending VPD read.
  WatchAccess(Key(Bus, Device, Function), Register, Width, true);
  PciFunctionModel *F = Find(Bus, Device, Function);
  if (F == nullptr) {
    return AllOnes(Width);
  }
  // Only a full dword read of 0xC8 on 0:0.0 goes to the indirect registers, looked up by the
  // address latched at 0xC4; an address never written reads 0.
  if (Bus == 0 && Device == 0 && Function == 0 && Register == kIndirectData && Width == 4) {
    auto It = IndirectRegisters.find(F->Read(kIndirectAddress, 4));
    return It == IndirectRegisters.end() ? 0 : It->second;
  }
  unsigned Vpd = F->VpdCapability;
  // The access counts as a poll when it overlaps the address register at Vpd+2..Vpd+3; with the
  // capability at 0x50, a dword read of 0x50 covers 0x50-0x53 and qualifies.
  if (Vpd != 0 && F->VpdBusy && Register <= Vpd + 3 && Register + Width > Vpd + 2) {
    // A poll of the address register: the read completes after the set
    // number of polls that still see it busy.
    PendingVpd.Polls++;
    // UINT32_MAX is never counted down, so such a read stays busy for every poll.
    if (F->VpdPollsLeft > 0) {
      if (F->VpdPollsLeft != UINT32_MAX) {
        F->VpdPollsLeft--;
      }
    } else {
      // 0x7FFC drops the flag bit and the byte offset, so data comes a dword at a time; bytes past
      // the image read 0xFF.
      uint16_t Address = (uint16_t)(F->Read(Vpd + 2, 2) & 0x7FFC);
      uint32_t Data = 0;
      for (unsigned Byte = 0; Byte < 4; Byte++) {
        unsigned Index = Address + Byte;
        Data |= (uint32_t)(Index < F->VpdImage.size() ? F->VpdImage[Index] : 0xFF) << (8 * Byte);
      }
      F->Store(Vpd + 4, 4, Data);
      // The flag is set before the final Read below, so the completing poll already returns it
      // set.
      F->Store(Vpd + 2, 2, (F->Read(Vpd + 2, 2) | kVpdComplete));
      F->VpdBusy = false;
      PendingVpd.Active = false;
      if (Address == kLastVpdDword) {
        NoteOnce(Key(Bus, Device, Function),
                 "VPD: " + PciAddressText(Bus, Device, Function) + " read; " + DescribeVpdKeywords(F->VpdImage));
      }
    }
  }
  return F->Read(Register, Width);
}

void PciModel::ConfigWrite(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Width,
                           uint32_t Value) {
  WatchAccess(Key(Bus, Device, Function), Register, Width, false);
  PciFunctionModel *F = Find(Bus, Device, Function);
  // Writes to 0x00-0x03 are dropped, which keeps the vendor and device identifiers read-only.
  if (F == nullptr || Register < 0x04) {
    return; // absent functions drop writes; identifiers are read-only
  }
  if (Bus == 0 && Device == 0 && Function == 0 && Register == kIndirectData && Width == 4) {
    IndirectRegisters[F->Read(kIndirectAddress, 4)] = Value;
    return;
  }
  // The store comes first because the VPD test below reads the address just written.
  F->Store(Register, Width, Value);
  unsigned Vpd = F->VpdCapability;
  // Only a write covering both bytes of the address register starts anything: with the capability
  // at 0x50, a word write at 0x52 does, a byte write at 0x52 does not.
  if (Vpd != 0 && Register <= Vpd + 2 && Register + Width >= Vpd + 4) {
    // A write of the VPD address with the flag clear starts a read.
    if ((F->Read(Vpd + 2, 2) & kVpdComplete) == 0) {
      F->VpdBusy = true;
      F->VpdPollsLeft = F->VpdPolls;
      // The poll count restarts at 0 for each read, for the note if the read is given up.
      PendingVpd = {true, Key(Bus, Device, Function), (uint16_t)(F->Read(Vpd + 2, 2) & 0x7FFC), 0};
    }
  }
}

uint32_t PciModel::EcamWindow::Read(uint64_t Address, unsigned Width) {
  // ECAM offsets hold the bus in bits 27:20, device in 19:15, function in 14:12 and register in
  // 11:0; 0xE0508010 is 5:01.0 register 0x10.
  uint64_t Offset = Address - kEcamBase;
  unsigned Bus = (unsigned)(Offset >> 20) & 0xFF, Device = (unsigned)(Offset >> 15) & 0x1F;
  unsigned Function = (unsigned)(Offset >> 12) & 7, Register = (unsigned)Offset & 0xFFF;
  uint32_t Value = Model.ConfigRead(Bus, Device, Function, Register, Width);
  // operator[] inserts false for a function not yet seen; the set of noted functions is saved and
  // restored with the model, so a restore brings back which notes were given.
  if (Register == 0 && Width == 4 && !Model.IdentifierNoted[Key(Bus, Device, Function)]) {
    // The first identifier read of each function says whether it answers,
    // once per boot, so that the presence decisions can be followed.
    Model.IdentifierNoted[Key(Bus, Device, Function)] = true;
    char Text[96];
    if (Value == 0xFFFFFFFF) {
      std::snprintf(Text, sizeof Text, "PCI: nothing answers at %s", PciAddressText(Bus, Device, Function).c_str());
    } else {
      std::snprintf(Text, sizeof Text, "PCI: %s answers with id 0x%08X", PciAddressText(Bus, Device, Function).c_str(),
                    Value);
    }
    Model.Owner.Note(Text);
  }
  return Value;
}

void PciModel::EcamWindow::Write(uint64_t Address, unsigned Width, uint32_t Value) {
  uint64_t Offset = Address - kEcamBase;
  Model.ConfigWrite((unsigned)(Offset >> 20) & 0xFF, (unsigned)(Offset >> 15) & 0x1F, (unsigned)(Offset >> 12) & 7,
                    (unsigned)Offset & 0xFFF, Width, Value);
}

// A read of the address port returns the whole latch, whatever the width.
uint32_t PciModel::ConfigPorts::Read(uint16_t Port, unsigned Width) {
  if (Port == kConfigAddressPort) {
    return Model.ConfigAddress;
  }
  uint32_t A = Model.ConfigAddress;
  // With the enable bit clear the data port reads all ones and reaches no function.
  if ((A & 0x80000000u) == 0) {
    return AllOnes(Width);
  }
  // The register is dword-aligned: bits 1:0 of the latch are ignored, and the
  // data port's byte lane selects within the dword.
  unsigned Register = (A & 0xFC) + (Port - kConfigDataPort);
  // The latch holds the bus in bits 23:16, device in 15:11 and function in 10:8; 0x80050810 read
  // at port 0xCFE is 5:01.0 register 0x12.
  uint32_t Value = Model.ConfigRead((A >> 16) & 0xFF, (A >> 11) & 0x1F, (A >> 8) & 7, Register, Width);
  // Bits 23:8 of the latch have the same layout as Key, so A >> 8 names the function; only full
  // dword reads at 0xCFC are fed to the walk watch.
  if (Port == kConfigDataPort && Width == 4) {
    Model.WatchCapabilityWalk((A >> 8) & 0xFFFF, A & 0xFF, Value);
  }
  return Value;
}

void PciModel::ConfigPorts::Write(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Port == kConfigAddressPort) {
    // Narrower writes to the address port leave the latch as it was.
    if (Width == 4) {
      Model.ConfigAddress = Value;
    }
    return;
  }
  uint32_t A = Model.ConfigAddress;
  if ((A & 0x80000000u) != 0) {
    Model.ConfigWrite((A >> 16) & 0xFF, (A >> 11) & 0x1F, (A >> 8) & 7, (A & 0xFC) + (Port - kConfigDataPort),
                      Width, Value);
  }
}

void PciModel::NoteOnce(unsigned Function, const std::string &Text) {
  // Notes are matched by exact text per function, and VpdNotes is saved and restored, so after a
  // restore a note already given in that state is not given again.
  std::vector<std::string> &Given = VpdNotes[Function];
  if (std::find(Given.begin(), Given.end(), Text) == Given.end()) {
    Given.push_back(Text);
    Owner.Note(Text);
  }
}

// The capability walk goes through ports 0xCF8/0xCFC: the capabilities
// pointer first, then one dword per list entry (ID in bits 7:0, next pointer
// in bits 15:8), read at the register the firmware names.
void PciModel::WatchCapabilityWalk(unsigned Function, unsigned Register, uint32_t Value) {
  if (Find(Function >> 8, (Function >> 3) & 0x1F, Function & 7) == nullptr) {
    CapabilityWalks.erase(Function);
    return; // "nothing answers" says it already
  }
  std::string Where = "VPD: " + FunctionText(Function);
  std::string NoMac = ": the firmware finds no VPD there and reads no MAC from it (a \"vpd\" entry gives the "
                      "function one)";
  // The low byte of the dword at 0x34 is the first capability offset; anything below 0x40,
  // including 0, points at no list.
  if (Register == kCapabilitiesPointer) {
    unsigned First = Value & 0xFF;
    if (First < kFirstCapabilityOffset) {
      NoteOnce(Function, Where + " has no capability list (capabilities pointer " + text::Hex(First, 2) + ")" + NoMac);
      CapabilityWalks.erase(Function);
    } else {
      // A new pointer read starts a fresh walk and forgets the offsets visited before.
      CapabilityWalks[Function] = {};
    }
    return;
  }
  auto Walk = CapabilityWalks.find(Function);
  // Dword reads outside a walk started by a pointer read are not followed.
  if (Walk == CapabilityWalks.end()) {
    return;
  }
  Walk->second.push_back(Register);
  // Finding the VPD capability ends the walk without a note, since the firmware goes on to read
  // VPD.
  if ((Value & 0xFF) == kVpdCapabilityId) {
    CapabilityWalks.erase(Walk);
    return;
  }
  unsigned Next = (Value >> 8) & 0xFF;
  if (Next < kFirstCapabilityOffset) {
    NoteOnce(Function, Where + "'s capability list ends at " + text::Hex(Register, 2) + " without a VPD capability (ID 3)" +
                           NoMac);
    CapabilityWalks.erase(Walk);
  } else if (std::find(Walk->second.begin(), Walk->second.end(), Next) != Walk->second.end()) {
    NoteOnce(Function, Where + "'s capability list loops (" + text::Hex(Register, 2) + " points back to " + text::Hex(Next, 2) +
                           ") without a VPD capability (ID 3): the firmware gives the walk up and reads no MAC "
                           "from it");
    CapabilityWalks.erase(Walk);
  }
}

void PciModel::WatchAccess(unsigned Function, unsigned Register, unsigned Width, bool IsRead) {
  // Anything other than a read polling the pending function's VPD address register means the
  // firmware has turned away, and the read counts as unfinished.
  if (!PendingVpd.Active) {
    return;
  }
  PciFunctionModel *F = Find(PendingVpd.Function >> 8, (PendingVpd.Function >> 3) & 0x1F, PendingVpd.Function & 7);
  // If the pending function is gone, Vpd 0 makes the overlap test use offsets 2-3.
  unsigned Vpd = F == nullptr ? 0 : F->VpdCapability;
  bool Poll = IsRead && Function == PendingVpd.Function && Register <= Vpd + 3 && Register + Width > Vpd + 2;
  if (!Poll) {
    NoteUnfinishedVpdRead();
  }
}

void PciModel::NoteUnfinishedVpdRead() {
  if (!PendingVpd.Active) {
    return;
  }
  PendingVpd.Active = false;
  unsigned Function = PendingVpd.Function;
  PciFunctionModel *F = Find(Function >> 8, (Function >> 3) & 0x1F, Function & 7);
  // The reason is chosen by the function's poll setting: UINT32_MAX means it could never complete.
  std::string Why = F != nullptr && F->VpdPolls == UINT32_MAX
                        ? "its \"polls\" is \"never\""
                        : "its \"polls\" is more than the firmware waits for";
  NoteOnce(Function, "VPD: " + FunctionText(Function) + " did not complete the read of VPD address " +
                         text::Hex(PendingVpd.Address, 2) + " in " + std::to_string(PendingVpd.Polls) +
                         " polls, and the firmware gave it up: no MAC comes from this VPD (" + Why + ")");
}

std::string DescribeVpdKeywords(const std::vector<uint8_t> &Image) {
  // The same raw search the firmware makes: 'V', a name, a length byte;
  // the occurrence at the highest position wins; data must fit the image.
  auto At = [&](size_t Index) -> unsigned { return Index < Image.size() ? Image[Index] : 0x100; };
  std::optional<uint8_t> Count;
  bool MacKeyword[4] = {};
  std::vector<std::string> WrongLength;
  // Positions 0-253 are tried, each with room for the 'V', name and length bytes inside 256.
  for (size_t Position = 0; Position + 3 <= 256; Position++) {
    if (At(Position) != 'V') {
      continue;
    }
    unsigned Name = At(Position + 1), Length = At(Position + 2);
    size_t Data = Position + 3;
    if (Name == 'A') {
      // Each later "VA" overwrites Count, so the highest one wins; a length of 1 with no room for
      // its data byte is skipped without a note, while any other length is listed.
      if (Length == 1 && Data + 1 <= 256) {
        Count = (uint8_t)At(Data);
      } else if (Length != 1) {
        WrongLength.push_back("\"VA\" with length " + std::to_string(Length) + " (the port count has length 1)");
      }
    } else if (Name >= '2' && Name <= '5') {
      std::string Keyword = std::string("\"V") + (char)Name + "\"";
      // A MAC keyword needs 12 data bytes inside the image; a wrong length is listed, a right
      // length that runs past the end is skipped.
      if (Length == 12 && Data + 12 <= 256) {
        MacKeyword[Name - '2'] = true;
      } else if (Length != 12) {
        WrongLength.push_back(Keyword + " with length " + std::to_string(Length) + " (a MAC keyword has length 12)");
      }
    }
  }
  // The port count is an ASCII digit: a "VA" byte of '2' (0x32) gives 2.
  uint32_t PortCount = Count ? (uint32_t)*Count - 0x30 : 0;
  std::string Text;
  if (!Count) {
    Text = "no \"VA\" keyword (length 1, the port count), so the port count is 0";
  } else {
    char Character[8];
    // A printable byte is shown as itself, anything else as an escape such as \x05.
    std::snprintf(Character, sizeof Character, *Count >= 0x20 && *Count < 0x7F ? "%c" : "\\x%02X", *Count);
    Text = "port count " + std::to_string(PortCount) + " (\"VA\" is \"" + Character + "\")";
  }
  std::string Served, NoKeyword, AboveCount;
  for (uint32_t Port = 1; Port <= 4; Port++) {
    std::string Entry = std::to_string(Port);
    // Port n uses keyword "V(n+1)"; with port count 2, "V2" present and "V3" absent, port 1 is
    // served, port 2 has no keyword and ports 3 and 4 are above the count.
    std::string &List = PortCount < Port ? AboveCount : MacKeyword[Port - 1] ? Served : NoKeyword;
    // The list chosen above is told apart by its address.
    if (&List == &Served) {
      Entry += " (\"V" + std::to_string(Port + 1) + "\")";
    } else if (&List == &NoKeyword) {
      Entry += " (no \"V" + std::to_string(Port + 1) + "\")";
    }
    List += (List.empty() ? "" : ", ") + Entry;
  }
  Text += Served.empty() ? "; no port's MAC is read from it" : "; MAC for port " + Served;
  if (!NoKeyword.empty()) {
    Text += "; no MAC keyword for port " + NoKeyword;
  }
  // With a count of 0 every port is above it, which the opening text already says.
  if (!AboveCount.empty() && PortCount != 0) {
    Text += "; above the port count: port " + AboveCount;
  }
  for (const std::string &Wrong : WrongLength) {
    Text += "; " + Wrong + " is not recognised";
  }
  return Text;
}

// The first call builds the model, mapping its windows and registering its state with the board;
// later calls return the same model.
PciModel &PciOf(Board &B) {
  if (!B.Pci) {
    B.Pci = std::make_shared<PciModel>(B);
  }
  return *B.Pci;
}

} // namespace sim
