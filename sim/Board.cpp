// The machine model of the virtual board: port and device-memory dispatch,
// CPU registers, virtual time, and the two ways a run ends on the hardware
// (the reset request and the fatal-error display loop).
#include "sim/Board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {
// The board whose boot this thread runs: firmware services find it here.
// One per thread, so that boots of the images on two threads (each with its
// own processors) keep to their own boards.
thread_local Board *gCurrent = nullptr;

// Of the post-code ports, only this one feeds the fatal-error display capture, and only with
// 4-byte writes.
constexpr uint16_t kPostCodePort = 0x80;
} // namespace

constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
constexpr uint16_t kResetControlPort = 0xCF9;
// Only a one-byte write of this value ends the run; any other value or width at the reset port
// changes nothing.
constexpr uint8_t kFullReset = 6;

// The platform ports are mapped first, so a later MapPorts over 0x70, 0x71 or 0xCF9 wins
// FindPort's newest-first search. Ram and Pcd pass their members through KeepMembers to the
// variadic Keep; each Keep appends one part, and RestoreState matches saved parts to kept ones by
// that order.
Board::Board() : Firmware(HostFirmware()), Pcd(*this), Dxe(*this) {
  MapPorts(kCmosIndexPort, 2, &Platform);
  MapPorts(kResetControlPort, 1, &Platform);
  // The state of the board's own services, for a debugger's checkpoints.
  auto KeepMembers = [this](auto &...Members) { Keep(Members...); };
  Ram.KeepState(KeepMembers);
  Pcd.KeepState(KeepMembers);
  Dxe.KeepState();
  Pei.KeepState();
}

// Width is not looked at: CMOS answers one byte at CmosIndex, which as a uint8_t always lies
// inside the 256 bytes; 0xCF9 reads 0.
uint32_t Board::PlatformPorts::Read(uint16_t Port, unsigned Width) {
  if (Port == kCmosDataPort) {
    return Owner.Cmos[Owner.CmosIndex];
  }
  if (Port == kCmosIndexPort) {
    return Owner.CmosIndex;
  }
  return 0;
}

// An index write keeps only the low 8 bits, so 0x1FF selects byte 0xFF. The reset event is
// recorded before the throw, so the trace holds it as the run unwinds.
void Board::PlatformPorts::Write(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Port == kCmosIndexPort) {
    Owner.CmosIndex = (uint8_t)Value;
  } else if (Port == kCmosDataPort) {
    Owner.Cmos[Owner.CmosIndex] = (uint8_t)Value;
  } else if (Port == kResetControlPort && Width == 1 && Value == kFullReset) {
    Owner.Record(Event{EventKind::Reset, 0, 0, 0, Owner.BootNumber});
    throw BoardStop{BoardStop::Reason::Reset};
  }
}

// Detaches only when this board is the thread's current one; destroying any other board leaves the
// attached one in place.
Board::~Board() {
  if (gCurrent == this) {
    gCurrent = nullptr;
    host::SetHardware(nullptr);
  }
}

void Board::Attach() {
  gCurrent = this;
  host::SetHardware(this);
}

// Ends the process instead of throwing, so no BoardStop handler can catch a service call made
// without a board.
Board &Board::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "a firmware service was called with no virtual board attached\n");
    std::abort();
  }
  return *gCurrent;
}

// Previous is taken before Attach runs, so nested AttachedBoard objects restore in reverse order;
// a null Previous also clears the hardware seam.
AttachedBoard::AttachedBoard(Board &B) : Previous(gCurrent) { B.Attach(); }
AttachedBoard::~AttachedBoard() {
  gCurrent = Previous;
  host::SetHardware(Previous);
}

std::string Board::FunctionName(uint64_t Address, const std::string &Fallback) const {
  std::string Name = Firmware->FunctionName(Address);
  return Name.empty() ? Fallback : Name;
}

// A zero-byte read succeeds at any address, even 0; otherwise address 0 is refused before the
// firmware is asked.
bool Board::ReadFirmwareMemory(uint64_t Address, void *Out, uint64_t Size) const {
  if (Size == 0) {
    return true;
  }
  return Address != 0 && Firmware->ReadMemory(Address, Out, Size);
}

// The event's time is always set here from the virtual clock, replacing whatever the caller put
// in.
void Board::Record(Event E) {
  E.TimeUs = TimeUs();
  Log.Add(std::move(E));
}

void Board::Note(const std::string &Text) {
  Event E{EventKind::Note};
  E.Text = Text;
  Record(std::move(E));
}

// A device mapped is a change of the board that no checkpoint holds.
void Board::MapPorts(uint16_t First, unsigned Count, PortDevice *Device) {
  PortRanges.push_back({First, Count, Device});
  UntrackedChanges++;
}

void Board::MapMmio(uint64_t Base, uint64_t Size, MmioDevice *Device) {
  MmioRanges.push_back({Base, Size, Device});
  UntrackedChanges++;
}

PortDevice *Board::FindPort(uint16_t Port) const {
  // Later mappings win, so a test can put its own device over a default one.
  for (auto It = PortRanges.rbegin(); It != PortRanges.rend(); ++It) {
    // Subtracting First rather than adding Count cannot overflow; First 0x70 with Count 2 matches
    // 0x70 and 0x71 only.
    if (Port >= It->First && Port - It->First < It->Count) {
      return It->Device;
    }
  }
  return nullptr;
}

MmioDevice *Board::FindMmio(uint64_t Address) const {
  for (auto It = MmioRanges.rbegin(); It != MmioRanges.rend(); ++It) {
    if (Address >= It->Base && Address - It->Base < It->Size) {
      return It->Device;
    }
  }
  return nullptr;
}

uint32_t Board::PortRead(uint16_t Port, unsigned Width) {
  PortDevice *Device = FindPort(Port);
  // A read counts as untracked for a device whose state is not kept, since its Read may alter that
  // state. With no device, the read gives all ones of Width, e.g. 0xFF for one byte.
  UntrackedChanges += Device != nullptr && !Device->StateKept ? 1 : 0;
  uint32_t Value = Device != nullptr ? Device->Read(Port, Width) & AllOnes(Width) : AllOnes(Width);
  if (TraceReads) {
    Record(Event{EventKind::PortRead, 0, Port, 0, Value, Width});
  }
  return Value;
}

void Board::PortWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  // Writes to a post-code port are recorded as post codes instead of port writes, yet still reach
  // a device mapped there.
  if (std::find(PostCodePorts.begin(), PostCodePorts.end(), Port) != PostCodePorts.end()) {
    Record(Event{EventKind::PostCode, 0, Port, 0, Value, Width});
    // Capture runs only after QueryDebugAgent got 0. With HaltDisplayValues at 7, the seventh
    // 4-byte value on 0x80 records a Halt event of 28 bytes and stops the run before any device
    // sees that write.
    if (AgentQueried && Port == kPostCodePort && Width == 4 && Halted) {
      Halted->Display.push_back(Value);
      if (Halted->Display.size() >= HaltDisplayValues) {
        Event E{EventKind::Halt, 0, 0, 0, Halted->Code};
        for (uint32_t Word : Halted->Display) {
          // Each word goes in low byte first: 0x11223344 gives 44 33 22 11.
          for (int Shift = 0; Shift < 32; Shift += 8) {
            E.Bytes.push_back((uint8_t)(Word >> Shift));
          }
        }
        Record(std::move(E));
        throw BoardStop{BoardStop::Reason::Halt};
      }
    }
  } else {
    Record(Event{EventKind::PortWrite, 0, Port, 0, Value, Width});
  }
  if (PortDevice *Device = FindPort(Port)) {
    UntrackedChanges += Device->StateKept ? 0 : 1;
    Device->Write(Port, Width, Value & AllOnes(Width));
  }
}

void Board::PortWriteTagged(uint32_t Edx, uint32_t Eax, uint32_t Ebx) {
  // A tagged write is always 4 bytes wide: Edx names the port, Eax holds the value, and Ebx
  // travels in the event beside them.
  Record(Event{EventKind::PortWriteTagged, 0, Edx, Ebx, Eax, 4});
  if (PortDevice *Device = FindPort((uint16_t)Edx)) {
    UntrackedChanges += Device->StateKept ? 0 : 1;
    Device->Write((uint16_t)Edx, 4, Eax);
  }
}

uint32_t Board::MmioRead(uint64_t Address, unsigned Width) {
  uint32_t Value;
  // A mapped device takes precedence over RAM at the same address.
  if (MmioDevice *Device = FindMmio(Address)) {
    UntrackedChanges += Device->StateKept ? 0 : 1;
    Value = Device->Read(Address, Width) & AllOnes(Width);
  } else if (Ram.Contains(Address, Width)) {
    // Cleared first, so the bytes a copy narrower than 4 does not fill stay zero; RAM is read at
    // the host address equal to the physical one.
    Value = 0;
    std::memcpy(&Value, (const void *)(uintptr_t)Address, Width);
  } else {
    Value = AllOnes(Width); // nothing decodes the address
  }
  if (TraceReads) {
    Record(Event{EventKind::MmioRead, 0, Address, 0, Value, Width});
  }
  return Value;
}

void Board::MmioWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  // Every write is recorded, masked to Width, even one that nothing decodes and that is then
  // dropped.
  Record(Event{EventKind::MmioWrite, 0, Address, 0, Value & AllOnes(Width), Width});
  if (MmioDevice *Device = FindMmio(Address)) {
    UntrackedChanges += Device->StateKept ? 0 : 1;
    Device->Write(Address, Width, Value & AllOnes(Width));
  } else if (Ram.Contains(Address, Width)) {
    std::memcpy((void *)(uintptr_t)Address, &Value, Width);
  }
}

uint64_t Board::ReadMsr(uint32_t Index) {
  auto It = Msrs.find(Index);
  // An MSR never written reads 0 and stays out of the map; only WriteMsr adds entries.
  uint64_t Value = It == Msrs.end() ? 0 : It->second;
  if (TraceReads) {
    Record(Event{EventKind::MsrRead, 0, Index, 0, Value});
  }
  return Value;
}

void Board::WriteMsr(uint32_t Index, uint64_t Value) {
  Record(Event{EventKind::MsrWrite, 0, Index, 0, Value});
  Msrs[Index] = Value;
}

// The index wraps into the eight slots, so number 9 reaches Dr[1]; reads are not traced.
uint64_t Board::ReadDr(unsigned Number) { return Dr[Number & 7]; }

void Board::WriteDr(unsigned Number, uint64_t Value) {
  Record(Event{EventKind::DebugRegWrite, 0, Number, 0, Value});
  Dr[Number & 7] = Value;
}

uint64_t Board::ReadCr4() { return Cr4; }

void Board::WriteCr4(uint64_t Value) {
  Record(Event{EventKind::Cr4Write, 0, 0, 0, Value});
  Cr4 = Value;
}

uint64_t Board::ReadTsc() { return Ticks; }

void Board::Pause() {
  // Saturates at the counter's end, so further PAUSEs leave time there instead of wrapping it.
  if (__builtin_add_overflow(Ticks, PauseTicks, &Ticks)) {
    Ticks = UINT64_MAX;
  }
}

uint16_t Board::QueryDebugAgent(uint32_t Code) {
  // No agent and an agent answering 0 both return 0 and arm the fatal-error display capture; only
  // a nonzero answer leaves it off.
  uint16_t Answer = DebugAgentAnswer.value_or(0);
  char Text[96];
  std::snprintf(Text, sizeof Text, "debug agent queried with code 0x%X: %s", Code,
                DebugAgentAnswer ? (Answer != 0 ? "it takes over" : "it answers 0") : "no agent");
  Note(Text);
  if (Answer == 0) {
    AgentQueried = true;
    Halted = HaltRecord{Code, {}};
  }
  return Answer;
}

uint64_t Board::ReadIdtBase() { return IdtBase; }

// Once this runs, a State saved earlier no longer matches the number of kept parts, and
// RestoreState throws for it.
void Board::Keep(KeptPart Part) {
  Kept.push_back(std::move(Part));
  UntrackedChanges++; // a checkpoint taken before holds nothing of it
}

Board::State Board::SaveState() const {
  State R;
  R.Msrs = Msrs;
  std::memcpy(R.Dr, Dr, sizeof Dr);
  R.Cr4 = Cr4;
  R.IdtBase = IdtBase;
  R.Ticks = Ticks;
  R.Halted = Halted;
  R.AgentQueried = AgentQueried;
  std::memcpy(R.Cmos, Cmos, sizeof Cmos);
  R.CmosIndex = CmosIndex;
  R.TraceLength = Log.All().size();
  if (!Log.All().empty()) {
    R.LastEvent = Log.All().back();
  }
  R.Parts.reserve(Kept.size());
  // The estimate counts the record itself, the MSR map, and the last event's text and bytes; each
  // kept part then adds its own count.
  R.Bytes = sizeof R + Footprint(R.Msrs) + (R.LastEvent ? Footprint(R.LastEvent->Text) + Footprint(R.LastEvent->Bytes) : 0);
  for (const KeptPart &Part : Kept) {
    R.Parts.push_back(Part.Save());
    R.Bytes += Part.Bytes(R.Parts.back().get());
  }
  return R;
}

void Board::RestoreState(const State &R) {
  Msrs = R.Msrs;
  std::memcpy(Dr, R.Dr, sizeof Dr);
  Cr4 = R.Cr4;
  IdtBase = R.IdtBase;
  Ticks = R.Ticks;
  Halted = R.Halted;
  AgentQueried = R.AgentQueried;
  std::memcpy(Cmos, R.Cmos, sizeof Cmos);
  CmosIndex = R.CmosIndex;
  Log.Truncate(R.TraceLength, R.LastEvent);
  if (R.Parts.size() != Kept.size()) {
    throw std::logic_error("a board state restored on a board with other parts");
  }
  for (size_t Index = 0; Index < Kept.size(); Index++) {
    Kept[Index].Restore(R.Parts[Index].get());
  }
}

// The note is recorded before the throw, so the trace says why the run stopped.
void Board::DeadLoop() {
  Note("processor parked in a dead loop");
  throw BoardStop{BoardStop::Reason::DeadLoop};
}

} // namespace sim
