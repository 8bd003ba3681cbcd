// The emulated processor of the image runner, on Unicorn.
//
// Every callback from the emulator runs the board's code inside a guard:
// a board stop (a reset, the fatal-error display, a fault) is kept, the
// emulation is stopped, and the stop is raised again once control is back
// outside the emulator, at each level of nesting, so that no C++ exception
// ever crosses the emulator's own frames.
#include "emu/Guest.h"
#include "emu/EmulatorPatch.h"
#include "emu/Services.h"

#include "HexText.h"
#include "PeImage.h"

#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace emu {

// ---- Guest memory ------------------------------------------------------------

void AddressSpace::Add(const Region &R) {
  auto It = std::upper_bound(Regions.begin(), Regions.end(), R.Guest,
                             [](uint64_t Value, const Region &Other) { return Value < Other.Guest; });
  Regions.insert(It, R);
}

const Region *AddressSpace::At(uint64_t Address) const {
  auto It = std::upper_bound(Regions.begin(), Regions.end(), Address,
                             [](uint64_t Value, const Region &Other) { return Value < Other.Guest; });
  if (It == Regions.begin()) {
    return nullptr;
  }
  --It;
  return Address - It->Guest < It->Size ? &*It : nullptr;
}

uint8_t *AddressSpace::Host(uint64_t Address, uint64_t Size, uint32_t Perms) const {
  const Region *First = At(Address);
  if (First == nullptr) {
    return nullptr;
  }
  uint8_t *Start = First->Host + (Address - First->Guest);
  // Walk neighbouring regions whose host memory continues the first one's.
  const Region *R = First;
  uint64_t Covered = 0;
  while (true) {
    if ((R->Perms & Perms) != Perms) {
      return nullptr;
    }
    uint64_t From = R == First ? Address : R->Guest;
    uint64_t Here = R->Guest + R->Size - From;
    if (Size - Covered <= Here) {
      return Start;
    }
    Covered += Here;
    const Region *Next = At(R->Guest + R->Size);
    if (Next == nullptr || Next->Host != R->Host + R->Size) {
      return nullptr;
    }
    R = Next;
  }
}

HostPages::HostPages(uint64_t Size) : Length((Size + kPageSize - 1) & ~(kPageSize - 1)) {
  void *Mapping = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::bad_alloc();
  }
  Bytes = static_cast<uint8_t *>(Mapping);
}

HostPages::~HostPages() { munmap(Bytes, Length); }

// ---- Callbacks ---------------------------------------------------------------

namespace {
constexpr uint64_t kDeviceHoleStart = sim::kDeviceRangeStart;
constexpr uint64_t kDeviceHoleEnd = 0x100000000;
constexpr uint16_t kDebugTrapPort = 0x99CC;
constexpr uint32_t kDebugAgentQuery = 0xBACCD00B;
constexpr uint64_t kNestedStackGap = 128;

using image::Hex;

const char *AccessName(int Type) {
  switch (Type) {
  case UC_MEM_READ_UNMAPPED: return "read of unmapped memory";
  case UC_MEM_WRITE_UNMAPPED: return "write to unmapped memory";
  case UC_MEM_FETCH_UNMAPPED: return "execution of unmapped memory";
  case UC_MEM_WRITE_PROT: return "write to read-only memory";
  case UC_MEM_READ_PROT: return "read of unreadable memory";
  case UC_MEM_FETCH_PROT: return "execution of memory that is not code";
  default: return "invalid memory access";
  }
}

int Gpr64(unsigned Number) {
  static const int Ids[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                              UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                              UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                              UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
  return Ids[Number & 15];
}

// The processor whose emulator runs on this thread now: set while the
// emulator's own code runs, cleared while board code runs in one of its
// callbacks. An abort is the emulator's only while it is set, and the store
// repair asks only the processor the emulator runs for.
thread_local GuestCpu *tInside = nullptr;

std::atomic<uint64_t> NextAttachment{1};

int Gpr32(unsigned Number) {
  static const int Ids[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                             UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  return Ids[Number & 7];
}
} // namespace

struct GuestCpu::Callbacks {
  // Runs Body; a board stop or any other exception is kept for later and
  // ends the emulation. A callback of the board is an effect the hang rules
  // see; one of a debugger (BoardEffect false) is not: it watches, and the
  // same image must hang the same way with and without it.
  template <bool BoardEffect = true, typename F> static void Guard(GuestCpu *Cpu, F &&Body) {
    if (Cpu->Pending) {
      return; // the boot is over; the rest of the block has no effect on the board
    }
    if constexpr (BoardEffect) {
      Cpu->QuietBlocks = 0; // the board sees an effect
    }
    // Board code runs now, not the emulator: an abort in it (std::terminate,
    // a noexcept violation, the C library's heap checks) is not the
    // emulator's and ends the process with its own cause.
    GuestCpu *Inside = tInside;
    tInside = nullptr;
    try {
      Body();
    } catch (...) {
      if (!Cpu->Pending) {
        Cpu->Pending = std::current_exception();
      }
      if (!Cpu->Poisoned) {
        uc_emu_stop(Cpu->Uc);
      }
    }
    tInside = Inside;
    if constexpr (BoardEffect) {
      Cpu->TraceMoved = true; // the board's trace may have grown
    }
    if (Cpu->Poisoned) {
      // A call below this callback found the emulator broken: do not go back
      // into it; return to the call that started this level of emulation.
      siglongjmp(*Cpu->Jumps.back(), 1);
    }
  }

  static uint32_t PortIn(uc_engine *, uint32_t Port, int Size, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    uint32_t Value = 0xFFFFFFFF;
    Guard(Cpu, [&] { Value = Cpu->Owner->PortRead((uint16_t)Port, (unsigned)Size); });
    return Value;
  }

  static void PortOut(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    Guard(Cpu, [&] {
      // The debugger behind the trap port reads EDX and EBX with the value:
      // every 32-bit output there is the tagged write.
      if (Port == kDebugTrapPort && Size == 4) {
        Cpu->Owner->PortWriteTagged((uint32_t)Cpu->ReadRegister(UC_X86_REG_EDX), Value,
                                   (uint32_t)Cpu->ReadRegister(UC_X86_REG_EBX));
      } else {
        Cpu->Owner->PortWrite((uint16_t)Port, (unsigned)Size, Value);
      }
    });
  }

  static int Cpuid(uc_engine *, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    int Skip = 0;
    Guard(Cpu, [&] {
      if ((uint32_t)Cpu->ReadRegister(UC_X86_REG_EAX) != kDebugAgentQuery) {
        return;
      }
      uint16_t Answer = Cpu->Owner->QueryDebugAgent((uint32_t)Cpu->ReadRegister(UC_X86_REG_ECX));
      uint64_t Si = Cpu->ReadRegister(UC_X86_REG_RSI);
      Cpu->WriteRegister(UC_X86_REG_RSI, (Si & ~0xFFFFull) | Answer);
      Skip = 1;
    });
    return Skip;
  }

  static uint64_t MmioRead(uc_engine *, uint64_t Offset, unsigned Size, void *Data) {
    auto *Window = static_cast<DeviceWindow *>(Data);
    uint64_t Value = ~0ull;
    Guard(Window->Cpu, [&] { Value = Window->Cpu->Owner->MmioRead(Window->Base + Offset, Size); });
    return Value;
  }

  static void MmioWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *Data) {
    auto *Window = static_cast<DeviceWindow *>(Data);
    Guard(Window->Cpu, [&] { Window->Cpu->Owner->MmioWrite(Window->Base + Offset, Size, (uint32_t)Value); });
  }

  static bool Invalid(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    bool Unmapped = Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED;
    if (Unmapped && Address >= kDeviceHoleStart && Address < kDeviceHoleEnd) {
      // Below 4 GiB, memory that no device decodes reads all ones, as on the
      // board: the page goes to the board's device model.
      bool Mapped = false;
      Guard(Cpu, [&] {
        Cpu->Untracked++;
        Cpu->MapDeviceHole(Address & ~(kPageSize - 1));
        Mapped = true;
      });
      return Mapped;
    }
    Cpu->AccessFault = true;
    Cpu->AccessType = Type;
    Cpu->AccessAddress = Address;
    return false;
  }

  static void Code(uc_engine *, uint64_t Address, uint32_t, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    Guard(Cpu, [&] {
      if (Address == Cpu->Hooks.ReturnTrap()) {
        return; // the end of a call into the image: uc_emu_start stops here
      }
      Cpu->Hooks.Serve(*Cpu, Address);
    });
  }

  static void Special(uc_engine *, uint64_t Address, uint32_t, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    Guard(Cpu, [&] { Cpu->EmulateSpecial(Address); });
  }

  static void Observed(uc_engine *, uint64_t Address, uint32_t, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    if (Cpu->StoreRunPending) {
      Cpu->FlushStoreRun(); // the instruction before stored to a watched page
    }
    GuestObserver::Pass &Unseen = Cpu->Observer->Unseen;
    if (Unseen.Left != 0 && Unseen.Attachment == Cpu->AttachmentId && !Cpu->Pending) {
      Unseen.Left--; // one the observer let pass: counted, not shown
      Unseen.Last = Address;
    } else {
      Cpu->InEmulation = true;
      Guard<false>(Cpu, [&] { Cpu->Observer->Instruction(*Cpu, Address); });
      Cpu->InEmulation = false;
    }
    // The instruction the board carries out here, once the observer let it
    // run (Guard does nothing once the boot is over or going back).
    size_t Bit = SpecialBit(Address);
    if ((Cpu->SpecialFilter[Bit / 64] >> (Bit % 64) & 1) != 0 && Cpu->ObservedSpecials.count(Address) != 0) {
      Special(nullptr, Address, 0, Data);
    }
  }

  // The hook covers every access that can touch the watch (DataWatch):
  // those that do reach the observer, as they are.
  static void Watched(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Data) {
    auto *Watch = static_cast<DataWatch *>(Data);
    GuestCpu *Cpu = Watch->Cpu;
    uint64_t Last = Address + (uint64_t)(Size > 0 ? Size - 1 : 0);
    if (Last < Watch->Begin || Address >= Watch->End || Cpu->Observer == nullptr) {
      return;
    }
    Guard<false>(Cpu, [&] { Cpu->Observer->Access(*Cpu, Type == UC_MEM_WRITE, Address, (unsigned)Size); });
  }

  // Keeps code translated from now on on the emulator's checked path for
  // every access (the emulator decides that when it translates, from
  // whether any memory hook exists); the hook itself matches nothing.
  static void Nothing(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) {}

  static void Executed(uc_engine *, uint64_t Address, uint32_t, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    GuestCpu *Inside = tInside;
    tInside = nullptr;
    Cpu->Watcher->Executed(Cpu->WatchedImage, Address - Cpu->WatchedBase, Cpu->StackPointer());
    tInside = Inside;
  }

  // Runs before every block: it must cost next to nothing. The rules that
  // read the trace are checked only when the trace may have changed.
  static void Block(uc_engine *, uint64_t Address, uint32_t Size, void *Data) {
    auto *Cpu = static_cast<GuestCpu *>(Data);
    if (Cpu->ResumedInBlock) {
      Cpu->ResumedInBlock = false;
      return;
    }
    Cpu->LastBlock = Address;
    Cpu->LastBlockEnd = Address + Size;
    Cpu->Blocks++;
    Cpu->QuietBlocks++;
    if (Cpu->QuietBlocks > kQuietBlockLimit || Cpu->Blocks > kCallBlockLimit || Cpu->TraceMoved) {
      Cpu->CheckForHang();
    }
  }
};

void GuestCpu::CheckForHang() {
  TraceMoved = false;
  const auto &Events = Owner->Log.All();
  if (QuietBlocks > kQuietBlockLimit) {
    Hang("ran " + std::to_string(kQuietBlockLimit) + " blocks of code without touching the board");
  } else if (!Events.empty() && Events.back().Count > kRepeatLimit) {
    Hang("repeated the same access " + std::to_string(kRepeatLimit) + " times");
  } else if (Events.size() - CallEvents > kCallEventLimit) {
    Hang("made " + std::to_string(kCallEventLimit) + " trace events in one call");
  } else if (Blocks > kCallBlockLimit) {
    Hang("ran " + std::to_string(kCallBlockLimit) + " blocks in one call");
  }
}

void GuestCpu::Hang(const std::string &What) {
  // The block that starts now: the program counter may still name an
  // instruction before it, when a debugger's hook keeps it exact.
  Callbacks::Guard(this, [&] { Fault("the image " + What + " and did not end: a hang", 0, LastBlock); });
}

// ---- The processor -------------------------------------------------------------

GuestCpu::GuestCpu(Mode M, HookArea &HookTable, std::function<std::string(uint64_t)> NameOf)
    : CpuModeValue(M), Hooks(HookTable), Namer(std::move(NameOf)), Thread(std::this_thread::get_id()) {
  EmulatorRepair(); // decided before the first engine runs
  if (uc_open(UC_ARCH_X86, M == Mode::X64 ? UC_MODE_64 : UC_MODE_32, &Uc) != UC_ERR_OK) {
    throw std::runtime_error("the CPU emulator cannot start");
  }
  uc_hook Handle;
  uc_hook_add(Uc, &Handle, UC_HOOK_INSN, (void *)Callbacks::PortIn, this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(Uc, &Handle, UC_HOOK_INSN, (void *)Callbacks::PortOut, this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(Uc, &Handle, UC_HOOK_INSN, (void *)Callbacks::Cpuid, this, 1, 0, UC_X86_INS_CPUID);
  uc_hook_add(Uc, &Handle, UC_HOOK_MEM_INVALID, (void *)Callbacks::Invalid, this, 1, 0);
  uc_hook_add(Uc, &Handle, UC_HOOK_CODE, (void *)Callbacks::Code, this, Hooks.First(), Hooks.Last());
  uc_hook_add(Uc, &Handle, UC_HOOK_BLOCK, (void *)Callbacks::Block, this, 1, 0);
  // The registers as the processor comes out of reset: each boot starts
  // from them, so that a boot booted again (a board that resets, a replay
  // of a debugger) finds no register left over from the boot before.
  if (uc_context_alloc(Uc, &PowerOn) != UC_ERR_OK || uc_context_save(Uc, PowerOn) != UC_ERR_OK) {
    throw std::runtime_error("the CPU emulator cannot save the processor's state");
  }
}

GuestCpu::~GuestCpu() {
  if (PowerOn != nullptr) {
    uc_context_free(PowerOn);
  }
  if (Uc != nullptr && !Poisoned) {
    uc_close(Uc);
  } else if (Uc != nullptr) {
    // An engine that aborted cannot be closed safely; it is kept, unused.
    static std::vector<uc_engine *> Abandoned;
    Abandoned.push_back(Uc);
  }
}

// ---- The emulator's own aborts ---------------------------------------------------
//
// The emulator aborts the process on a few encodings it cannot translate
// (a far call or jump through a register, for one), which a corrupted image
// can hold. While its own code runs on a thread (tInside), an abort on that
// thread returns to the call that started it; the engine is then marked
// poisoned, the boot ends as an image fault and the engine is never entered
// again. Only the emulator's C frames lie between that call and the abort:
// board code in a callback runs with tInside cleared. The handler is
// installed once, when an emulator first runs (a system call on every call
// into an image would cost more than the image's own work); any other abort
// goes to the handler that was there before, and the process ends with its
// real cause.
namespace {
struct sigaction gPreviousAbort;

void OnAbort(int Signal) {
  GuestCpu *Cpu = tInside;
  if (Cpu == nullptr) {
    sigaction(SIGABRT, &gPreviousAbort, nullptr);
    raise(Signal);
    return;
  }
  Cpu->AbortedByEmulator();
}

void CatchEmulatorAborts() {
  static const bool Installed = [] {
    struct sigaction Handler = {};
    Handler.sa_handler = OnAbort;
    // Not blocked while it runs: the handler leaves by a jump that restores
    // no signal mask.
    Handler.sa_flags = SA_NODEFER;
    sigemptyset(&Handler.sa_mask);
    return sigaction(SIGABRT, &Handler, &gPreviousAbort) == 0;
  }();
  (void)Installed;
}
} // namespace

bool GuestCpu::StoresNeedNoChecks(void *EmulatorCpu, uint64_t Page) {
  GuestCpu *Cpu = tInside;
  if (Cpu == nullptr) {
    return false;
  }
  Cpu->EmulatorCpu = EmulatorCpu;
  const Region *R = Cpu->DataWatches == 0 ? Cpu->Space->At(Page) : nullptr;
  if (R == nullptr || (R->Perms & (kWrite | kExecute)) != kWrite) {
    return false;
  }
  for (const DataWatch &W : Cpu->DataWatchList) {
    if (W.Begin < Page + kPageSize && W.End > Page) {
      return false; // its stores reach StoreReached
    }
  }
  return true;
}

bool GuestCpu::StoresWatched() { return tInside != nullptr && tInside->PageWatches != 0; }

void GuestCpu::StoreReached(const uint8_t *Host, uint64_t Size) {
  GuestCpu *Cpu = tInside;
  if (Cpu == nullptr || Cpu->PageWatches == 0 || Cpu->Observer == nullptr || Host == nullptr) {
    return;
  }
  for (const Region &R : Cpu->Space->All()) {
    if (Host < R.Host || Host >= R.Host + R.Size) {
      continue;
    }
    uint64_t Guest = R.Guest + (uint64_t)(Host - R.Host);
    if (Cpu->StoreRunPending && Guest == Cpu->StoreRunEnd) {
      Cpu->StoreRunEnd += Size; // the next piece of the same store
      return;
    }
    Cpu->FlushStoreRun();
    Cpu->StoreRunBegin = Guest;
    Cpu->StoreRunEnd = Guest + Size;
    Cpu->StoreRunPending = true;
    return;
  }
}

void GuestCpu::FlushStoreRun() {
  if (!StoreRunPending) {
    return;
  }
  StoreRunPending = false;
  if (Observer == nullptr) {
    return;
  }
  for (const DataWatch &W : DataWatchList) {
    if (W.ByPages && StoreRunBegin < W.End && StoreRunEnd > W.Begin) {
      // The observer's code, not the emulator's (as Callbacks::Guard has it).
      GuestCpu *Inside = tInside;
      tInside = nullptr;
      Observer->Access(*this, true, StoreRunBegin, (unsigned)(StoreRunEnd - StoreRunBegin));
      tInside = Inside;
      return;
    }
  }
}

bool GuestCpu::CanCheckpoint(uint64_t Address) const {
  return CanResume() && !AtReturnTrap && (Address < Hooks.First() || Address > Hooks.Last());
}

void GuestCpu::AbortedByEmulator() {
  Poisoned = true;
  siglongjmp(*Jumps.back(), 1);
}

int GuestCpu::RunGuarded(uint64_t Function, uint64_t Trap) {
  CatchEmulatorAborts();
  GuestCpu *Outer = tInside;
  tInside = this;
  sigjmp_buf Here;
  Jumps.push_back(&Here);
  volatile uc_err Error = UC_ERR_EXCEPTION;
  if (sigsetjmp(Here, 0) == 0) {
    Error = uc_emu_start(Uc, Function, Trap, 0, 0);
  }
  Jumps.pop_back();
  tInside = Outer;
  if (Pending) {
    StoreRunPending = false; // the boot goes elsewhere: a checkpoint, a stop
  } else {
    FlushStoreRun(); // the last instruction's store
  }
  return Error;
}

void GuestCpu::CheckThread() const {
  if (std::this_thread::get_id() != Thread) {
    // The emulator's engine and the board's callbacks are not made to be
    // shared: each thread boots with processors of its own (an ImageSet of
    // its own).
    throw std::logic_error("an image processor is used by a thread other than the one that made it: "
                           "boot on each thread with an image set of its own");
  }
}

void GuestCpu::Attach(sim::Board &B, const AddressSpace &Memory) {
  CheckThread();
  Owner = &B;
  Space = &Memory;
  AttachCount++;
  AttachmentId = NextAttachment.fetch_add(1, std::memory_order_relaxed);
  Untracked++;
  uc_context_restore(Uc, PowerOn);
  Pending = nullptr;
  Depth = 0;
  AccessFault = false;
  StoreRunPending = false;
  ResumedInBlock = false;
  SyncMemory();
}

namespace {
bool SameRegion(const Region &A, const Region &B) {
  return A.Guest == B.Guest && A.Size == B.Size && A.Host == B.Host && A.Perms == B.Perms;
}
} // namespace

void GuestCpu::SyncMemory() {
  // The board's device registers (the ECAM window, memory-mapped UARTs), by
  // whole pages, wherever no memory region lies; an access reaches the
  // board's device map, which picks the device.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges; // [start, end) pages
  for (const sim::Board::MmioRange &Range : Owner->MmioMap()) {
    uint64_t First = Range.Base & ~(kPageSize - 1);
    uint64_t End = (Range.Base + Range.Size + kPageSize - 1) & ~(kPageSize - 1);
    if (End > First) {
      Ranges.push_back({First, End});
    }
  }
  for (const Region &R : Space->All()) { // memory wins over a device at the same place
    std::vector<std::pair<uint64_t, uint64_t>> Kept;
    for (auto [First, End] : Ranges) {
      if (R.Guest + R.Size <= First || R.Guest >= End) {
        Kept.push_back({First, End});
        continue;
      }
      if (First < R.Guest) {
        Kept.push_back({First, R.Guest});
      }
      if (R.Guest + R.Size < End) {
        Kept.push_back({R.Guest + R.Size, End});
      }
    }
    Ranges = std::move(Kept);
  }
  std::sort(Ranges.begin(), Ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> Windows; // merged: start, size
  for (size_t Index = 0; Index < Ranges.size();) {
    uint64_t First = Ranges[Index].first, End = Ranges[Index].second;
    for (Index++; Index < Ranges.size() && Ranges[Index].first <= End; Index++) {
      End = std::max(End, Ranges[Index].second);
    }
    Windows.push_back({First, End - First});
  }

  // What the last boot mapped and this one has in the same place stays
  // mapped, with the code already translated for it; the rest goes. (Taking
  // a window down costs the emulator work for every page of it, so the
  // large ECAM window is worth keeping.)
  for (auto It = Devices.begin(); It != Devices.end();) {
    if (std::find(Windows.begin(), Windows.end(), std::pair{It->Base, It->Size}) == Windows.end()) {
      uc_mem_unmap(Uc, It->Base, It->Size);
      It = Devices.erase(It);
    } else {
      ++It;
    }
  }
  std::vector<Region> Kept;
  for (const Region &Old : Mapped) {
    bool Still = false;
    for (const Region &New : Space->All()) {
      Still = Still || SameRegion(Old, New);
    }
    if (Still) {
      Kept.push_back(Old);
    } else {
      uc_mem_unmap(Uc, Old.Guest, Old.Size);
    }
  }
  Mapped = std::move(Kept);

  for (const Region &R : Space->All()) {
    bool Already = false;
    for (const Region &Old : Mapped) {
      Already = Already || SameRegion(Old, R);
    }
    if (Already) {
      continue;
    }
    uint32_t Perms = (R.Perms & kRead ? UC_PROT_READ : 0) | (R.Perms & kWrite ? UC_PROT_WRITE : 0) |
                     (R.Perms & kExecute ? UC_PROT_EXEC : 0);
    uc_err Error = uc_mem_map_ptr(Uc, R.Guest, R.Size, Perms, R.Host);
    if (Error != UC_ERR_OK) {
      throw std::runtime_error("cannot map " + R.Name + " at " + Hex(R.Guest) + ": " + uc_strerror(Error));
    }
    Mapped.push_back(R);
  }
  for (auto [First, Size] : Windows) {
    bool Already = false;
    for (const DeviceWindow &W : Devices) {
      Already = Already || (W.Base == First && W.Size == Size);
    }
    if (!Already) {
      MapDevices(First, Size);
    }
  }
}

void GuestCpu::MapDevices(uint64_t Address, uint64_t Size) {
  Devices.push_back({this, Address, Size});
  DeviceWindow *Window = &Devices.back();
  uc_err Error = uc_mmio_map(Uc, Address, Size, Callbacks::MmioRead, Window, Callbacks::MmioWrite, Window);
  if (Error != UC_ERR_OK) {
    throw std::runtime_error("cannot map device memory at " + Hex(Address) + ": " + uc_strerror(Error));
  }
}

void GuestCpu::MapDeviceHole(uint64_t Page) { MapDevices(Page, kPageSize); }

// ---- Instructions with a board-visible effect -----------------------------------

namespace {
// The longest instruction the processor takes; a longer one faults.
constexpr unsigned kMaxInstruction = 15;

// The prefixes an instruction may carry, in any order and number: operand
// and address size, REP/REPNE, LOCK and the segment overrides; REX in 64-bit
// code (it counts only right before the opcode).
bool LegacyPrefix(uint8_t Byte) {
  switch (Byte) {
  case 0x66: case 0x67: case 0xF2: case 0xF3: case 0xF0:
  case 0x2E: case 0x36: case 0x3E: case 0x26: case 0x64: case 0x65: return true;
  default: return false;
  }
}

// Where an instruction the board carries out, or one it refuses, can have
// its opcode: 0F followed by one of these, or 90 after an F3 (PAUSE).
bool SpecialOpcode(uint8_t Second) {
  switch (Second) {
  case 0x30: case 0x31: case 0x32: case 0x33: // WRMSR, RDTSC, RDMSR, RDPMC
  case 0x20: case 0x21: case 0x22: case 0x23: // MOV with CRn, DRn
  case 0x06: case 0x08: case 0x09:             // CLTS, INVD, WBINVD
  case 0x01:                                   // RDTSCP (0F 01 F9) among others
    return true;
  default: return false;
  }
}

} // namespace

void GuestCpu::WatchCode(uint64_t Address, uint64_t Size) {
  const uint8_t *Code = Space->Host(Address, Size, kRead);
  if (Code == nullptr) {
    return;
  }
  bool X64 = CpuModeValue == Mode::X64;
  auto Prefix = [&](uint8_t Byte) { return LegacyPrefix(Byte) || (X64 && (Byte & 0xF0) == 0x40); };
  // Every place where one of the instructions could start: its opcode, and
  // each byte of a run of prefixes before it. A place that turns out to be
  // inside another instruction is never reached as an instruction start,
  // and the handler decodes the bytes again when one is.
  for (uint64_t At = 0; At < Size; At++) {
    bool Candidate = (Code[At] == 0x0F && At + 1 < Size && SpecialOpcode(Code[At + 1])) || Code[At] == 0x90;
    if (!Candidate) {
      continue;
    }
    uint64_t First = At;
    bool Repeat = false;
    while (First > 0 && At - (First - 1) < kMaxInstruction + 1 && Prefix(Code[First - 1])) {
      First--;
      Repeat = Repeat || Code[First] == 0xF3;
    }
    if (Code[At] == 0x90 && !Repeat) {
      continue; // a NOP
    }
    for (uint64_t Start = First; Start <= At; Start++) {
      if (!Watched.insert(Address + Start).second) {
        continue;
      }
      if (Observer != nullptr && Watcher == nullptr) {
        // The observer's hook sees every instruction, after the service hook
        // as the place's own hook would: it serves the place (no other
        // instruction hook comes between them).
        ObservedSpecials.insert(Address + Start);
        size_t Bit = SpecialBit(Address + Start);
        SpecialFilter[Bit / 64] |= 1ull << (Bit % 64);
      } else {
        uc_hook Handle;
        uc_hook_add(Uc, &Handle, UC_HOOK_CODE, (void *)Callbacks::Special, this, Address + Start, Address + Start);
      }
    }
  }
}

void GuestCpu::EmulateSpecial(uint64_t Pc) {
  // One more byte than the longest instruction, and the jump after a PAUSE.
  uint8_t Code[kMaxInstruction + 4] = {};
  if (const uint8_t *All = Space->Host(Pc, sizeof Code, kRead)) {
    std::memcpy(Code, All, sizeof Code);
  } else {
    for (unsigned Index = 0; Index < sizeof Code; Index++) { // the end of mapped memory is near
      if (const uint8_t *At = Space->Host(Pc + Index, 1, kRead)) {
        Code[Index] = *At;
      }
    }
  }
  bool X64 = CpuModeValue == Mode::X64;
  unsigned Length = 0;
  uint8_t Rex = 0;
  bool Lock = false, Repeat = false;
  while (Length < kMaxInstruction + 1) {
    uint8_t Byte = Code[Length];
    if (LegacyPrefix(Byte)) {
      Lock = Lock || Byte == 0xF0;
      Repeat = Repeat || Byte == 0xF3;
      Rex = 0; // a REX before another prefix is ignored
    } else if (X64 && (Byte & 0xF0) == 0x40) {
      Rex = Byte;
    } else {
      break;
    }
    Length++;
  }
  const uint8_t *Op = Code + Length;
  auto Gpr = [&](unsigned Number) { return X64 ? Gpr64(Number) : Gpr32(Number); };
  uint64_t WordMask = X64 ? ~0ull : 0xFFFFFFFFull;
  auto EdxEax = [&](uint64_t Value) {
    WriteRegister(Gpr(0), (uint32_t)Value);
    WriteRegister(Gpr(2), (uint32_t)(Value >> 32));
  };

  // What the instruction is and how long, before anything is carried out.
  enum class Kind { None, Pause, Rdmsr, Wrmsr, Rdtsc, MovCr, MovDr, Unmodelled } What = Kind::None;
  unsigned OpLength = 2;
  std::string Name;
  if (Op[0] == 0x90 && Repeat && (Rex & 1) == 0) {
    What = Kind::Pause, OpLength = 1, Name = "PAUSE";
  } else if (Op[0] == 0x0F) {
    switch (Op[1]) {
    case 0x32: What = Kind::Rdmsr, Name = "RDMSR"; break;
    case 0x30: What = Kind::Wrmsr, Name = "WRMSR"; break;
    case 0x31: What = Kind::Rdtsc, Name = "RDTSC"; break;
    case 0x20: case 0x21: case 0x22: case 0x23:
      OpLength = 3;
      What = Op[1] == 0x21 || Op[1] == 0x23 ? Kind::MovDr : Kind::MovCr;
      Name = "MOV";
      break;
    case 0x33: What = Kind::Unmodelled, Name = "RDPMC"; break;
    case 0x06: What = Kind::Unmodelled, Name = "CLTS"; break;
    case 0x08: What = Kind::Unmodelled, Name = "INVD"; break;
    case 0x09: What = Kind::Unmodelled, Name = "WBINVD"; break;
    case 0x01:
      if (Op[2] == 0xF9) {
        What = Kind::Unmodelled, OpLength = 3, Name = "RDTSCP";
      }
      break;
    default: break;
    }
  }
  if (What == Kind::None) {
    return; // not one of ours after all: the processor runs it
  }
  Length += OpLength;
  unsigned Reg = ((Op[2] >> 3) & 7) | ((Rex & 4) != 0 ? 8 : 0); // REX.R extends the CR or DR number
  unsigned Rm = (Op[2] & 7) | ((Rex & 1) != 0 ? 8 : 0);
  bool ToRegister = Op[1] == 0x20 || Op[1] == 0x21;
  if (What == Kind::MovCr || What == Kind::MovDr) {
    std::string Special = std::string(What == Kind::MovCr ? "CR" : "DR") + std::to_string(Reg);
    static const char *const Names64[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                            "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
    static const char *const Names32[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    std::string Operand = X64 ? Names64[Rm] : Names32[Rm & 7];
    Name = ToRegister ? "MOV " + Operand + ", " + Special : "MOV " + Special + ", " + Operand;
  }
  std::string Named = Name + " (" + text::HexBytes(Code, std::min(Length, kMaxInstruction + 1)) + ") at " + Where(Pc);
  if (Length > kMaxInstruction) {
    Fault(Named + ": an instruction longer than 15 bytes (the processor would fault on it)");
  }
  // LOCK on any of these, a debug register above DR7, a control register
  // the processor does not have: an invalid instruction (#UD).
  bool Invalid = Lock || (What == Kind::MovDr && Reg > 7) ||
                 (What == Kind::MovCr && !(Reg == 0 || Reg == 2 || Reg == 3 || Reg == 4 || (Reg == 8 && X64)));
  if (Invalid) {
    Fault(Named + ": an invalid instruction (the processor would fault on it)");
  }
  if (What == Kind::Unmodelled || (What == Kind::MovCr && Reg != 4)) {
    std::string Why = What == Kind::MovCr && Reg == 0 && !ToRegister ? " (paging and protection: CR0)" : "";
    Fault(Named + ": an instruction the board does not model" + Why);
  }

  switch (What) {
  case Kind::Pause: {
    // Followed by a jump back to itself, it is the processor parked for
    // good: the dead loop of a reset request or a halt.
    if (Code[Length] == 0xEB && (int64_t)(int8_t)Code[Length + 1] + 2 + Length == 0) {
      Owner->DeadLoopAt = Pc;
      Owner->DeadLoop();
    }
    Owner->Pause();
    break;
  }
  case Kind::Rdmsr: EdxEax(Owner->ReadMsr((uint32_t)ReadRegister(UC_X86_REG_ECX))); break;
  case Kind::Wrmsr: {
    uint64_t Value = (uint32_t)ReadRegister(UC_X86_REG_EAX) | (uint64_t)(uint32_t)ReadRegister(UC_X86_REG_EDX) << 32;
    Owner->WriteMsr((uint32_t)ReadRegister(UC_X86_REG_ECX), Value);
    break;
  }
  case Kind::Rdtsc: EdxEax(Owner->ReadTsc()); break;
  case Kind::MovCr:
  case Kind::MovDr: {
    bool Debug = What == Kind::MovDr;
    if (ToRegister) {
      WriteRegister(Gpr(Rm), (Debug ? Owner->ReadDr(Reg) : Owner->ReadCr4()) & WordMask);
    } else {
      uint64_t Value = ReadRegister(Gpr(Rm)) & WordMask;
      if (Debug) {
        Owner->WriteDr(Reg, Value);
      } else {
        Owner->WriteCr4(Value);
      }
    }
    break;
  }
  default: break;
  }
  WriteRegister(X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, Pc + Length);
}

void GuestCpu::CodeWritten(uint64_t Address, uint64_t Size) {
  // Only executable memory can hold translated code; the emulator is asked
  // region by region, as it keeps each region's memory on its own.
  uint64_t End = Address + Size < Address ? ~0ull : Address + Size;
  for (const Region &R : Mapped) {
    uint64_t From = std::max(Address, R.Guest), To = std::min(End, R.Guest + R.Size);
    if ((R.Perms & kExecute) != 0 && From < To) {
      uc_ctl_remove_cache(Uc, From, To);
    }
  }
}

// ---- Calls into the image -----------------------------------------------------------

namespace {
const int kCalleeSaved64[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                              UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
const char *const kCalleeSaved64Names[] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
const int kCalleeSaved32[] = {UC_X86_REG_EBX, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
const char *const kCalleeSaved32Names[] = {"EBX", "EBP", "ESI", "EDI"};
} // namespace

void GuestCpu::ReportExecution(ExecutionObserver *W, Which Image, uint64_t Base, uint64_t Begin, uint64_t End) {
  Watcher = W;
  WatchedImage = Image;
  WatchedBase = Base;
  if (W != nullptr && End > Begin) {
    uc_hook Handle;
    uc_hook_add(Uc, &Handle, UC_HOOK_CODE, (void *)Callbacks::Executed, this, Begin, End - 1);
  }
}

uint64_t GuestCpu::Call(uint64_t Function, const std::vector<uint64_t> &Args, const std::string &What) {
  if (Depth == 0) {
    CheckThread();
  }
  // The watcher hears of the call's end however it ends: a reset, a halt or
  // a fault leaves by an exception.
  struct CallReport {
    GuestCpu &Cpu;
    CallReport(GuestCpu &C, const std::string &What) : Cpu(C) {
      if (Cpu.Watcher != nullptr) {
        Cpu.Watcher->CallStarts(Cpu.WatchedImage, What, Cpu.Depth);
      }
    }
    ~CallReport() {
      if (Cpu.Watcher != nullptr) {
        Cpu.Watcher->CallEnds(Cpu.WatchedImage, Cpu.Depth);
      }
    }
  } Report(*this, What);
  bool X64 = CpuModeValue == Mode::X64;
  int Sp = X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
  int Pc = X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
  uint64_t SavedSp = ReadRegister(Sp);
  uint64_t SavedPc = ReadRegister(Pc);
  uint64_t SavedFlags = ReadRegister(UC_X86_REG_EFLAGS);

  // A call from outside starts on the stack's top; a call made while the
  // image waits in a service goes below the waiting frames.
  uint64_t Top = Depth == 0 ? StackTop : SavedSp - kNestedStackGap;
  Top &= ~15ull;
  unsigned Word = WordSize();
  std::vector<uint64_t> StackArgs;
  if (X64) {
    static const int ArgRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t Index = 0; Index < Args.size() && Index < 4; Index++) {
      WriteRegister(ArgRegs[Index], Args[Index]);
    }
    // A 32-byte home area for the four register arguments, then the rest.
    StackArgs.assign(4, 0);
    for (size_t Index = 4; Index < Args.size(); Index++) {
      StackArgs.push_back(Args[Index]);
    }
  } else {
    StackArgs = Args;
  }
  uint64_t ArgsBytes = (StackArgs.size() * Word + 15) & ~15ull;
  uint64_t Frame = Top - ArgsBytes; // 16-byte aligned: the return address goes below it
  for (size_t Index = 0; Index < StackArgs.size(); Index++) {
    uint8_t *At = Space->Host(Frame + Index * Word, Word, kWrite);
    if (At == nullptr) {
      Fault("no stack left to call " + What);
    }
    std::memcpy(At, &StackArgs[Index], Word);
  }
  uint64_t Entry = Frame - Word;
  uint64_t Trap = Hooks.ReturnTrap();
  uint8_t *Slot = Space->Host(Entry, Word, kWrite);
  if (Slot == nullptr) {
    Fault("no stack left to call " + What);
  }
  std::memcpy(Slot, &Trap, Word);
  WriteRegister(Sp, Entry);
  if (Depth == 0) {
    uc_x86_mmr Idtr = {0, Owner->IdtBase, 0x7FF, 0};
    uc_reg_write(Uc, UC_X86_REG_IDTR, &Idtr);
  }

  const int *Saved = X64 ? kCalleeSaved64 : kCalleeSaved32;
  const char *const *SavedNames = X64 ? kCalleeSaved64Names : kCalleeSaved32Names;
  size_t SavedCount = X64 ? 8 : 4;
  uint64_t Before[8];
  for (size_t Index = 0; Index < SavedCount; Index++) {
    Before[Index] = ReadRegister(Saved[Index]);
  }

  if (Depth == 0) {
    Blocks = 0;
    QuietBlocks = 0;
    CallEvents = Owner->Log.All().size();
  }
  TraceMoved = true;
  Depth++;
  struct InProgress {
    std::vector<uint64_t> &Calls;
    ~InProgress() { Calls.pop_back(); }
  };
  CallStack.push_back(++CallCount);
  InProgress ThisCall{CallStack};
  const uint64_t Number = CallCount;
  AccessFault = false;
  uc_err Error = (uc_err)RunGuarded(Function, Trap);
  while (true) {
    // A debugger that went back to a checkpoint of this call stopped the
    // emulator to restore it: the call goes on from there. (One of a call
    // further out ends this one as any exception does.)
    while (Pending && !Poisoned) {
      std::function<void()> Then;
      try {
        std::rethrow_exception(Pending);
      } catch (Resume &R) {
        if (R.Call == Number) {
          Then = std::move(R.Then);
        }
      } catch (...) {
      }
      if (!Then) {
        break;
      }
      Pending = nullptr;
      Then();
      AccessFault = false;
      Error = (uc_err)RunGuarded(ReadRegister(Pc), Trap);
    }
    Depth--;
    if (Poisoned && !Pending) {
      Fault("the emulator gave up on the code in " + What + ", in the block at " + Where(LastBlock) +
            ": an encoding it cannot translate (the processor would fault on it as an invalid instruction)");
    }
    RaisePending();
    if (Error != UC_ERR_OK) {
      uint64_t At = ReadRegister(Pc);
      if (At > LastBlock && At < LastBlockEnd) {
        // A hook on every instruction (a debugger's) makes the emulator keep
        // the exact instruction; the report names the block either way, so
        // that it reads the same with and without one.
        At = LastBlock;
        WriteRegister(Pc, At);
      }
      std::string Text = AccessFault ? std::string(AccessName(AccessType)) + " at " + Hex(AccessAddress)
                                     : std::string(uc_strerror(Error));
      if (AccessFault) {
        if (const Region *R = Space->At(AccessAddress)) {
          Text += " (" + R->Name + ")";
        }
      }
      Fault(Text + " in " + What + ", in the block at " + Where(At), AccessFault ? AccessAddress : 0);
    }
    if (ReadRegister(Pc) != Trap) {
      Fault(What + " did not return");
    }
    if (ReadRegister(Sp) != Entry + Word) {
      Fault(What + " returned with the stack pointer at " + Hex(ReadRegister(Sp)) + " instead of " +
            Hex(Entry + Word));
    }
    for (size_t Index = 0; Index < SavedCount; Index++) {
      uint64_t After = ReadRegister(Saved[Index]);
      if (After != Before[Index]) {
        Fault(What + " did not preserve " + SavedNames[Index] + " (" + Hex(Before[Index]) + " before, " + Hex(After) +
              " after)");
      }
    }
    if (Observer != nullptr) {
      // The return into the board is an instruction of the board's for a
      // debugger: "finish" out of a function the board called stops there.
      // Going back from there restores a checkpoint of the call and runs it
      // again.
      std::function<void()> Then;
      struct Looking {
        GuestCpu &Cpu;
        explicit Looking(GuestCpu &C) : Cpu(C) { Cpu.InEmulation = Cpu.AtReturnTrap = true; }
        ~Looking() { Cpu.InEmulation = Cpu.AtReturnTrap = false; }
      };
      try {
        Looking Look(*this);
        Observer->Instruction(*this, Trap);
      } catch (Resume &R) {
        if (R.Call != Number) {
          throw; // to the call further out whose checkpoint it restores
        }
        Then = std::move(R.Then);
      }
      if (Then) {
        Depth++;
        Then();
        AccessFault = false;
        Error = (uc_err)RunGuarded(ReadRegister(Pc), Trap);
        continue;
      }
    }
    break;
  }
  uint64_t Result = ReadRegister(X64 ? UC_X86_REG_RAX : UC_X86_REG_EAX);
  WriteRegister(Sp, SavedSp);
  WriteRegister(Pc, SavedPc);
  WriteRegister(UC_X86_REG_EFLAGS, SavedFlags);
  return Result;
}

void GuestCpu::RaisePending() {
  if (Pending) {
    std::exception_ptr Stop = Pending;
    Pending = nullptr;
    std::rethrow_exception(Stop);
  }
}

void GuestCpu::Fault(const std::string &What, uint64_t Data, uint64_t At) {
  uint64_t Pc = At != ~0ull ? At : ReadRegister(CpuModeValue == Mode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP);
  sim::Event E{sim::EventKind::ImageFault, 0, Pc, Data};
  E.Text = What;
  if (Observer != nullptr) {
    Observer->Faulted(*this, What);
  }
  Owner->Record(std::move(E));
  throw sim::BoardStop{sim::BoardStop::Reason::Fault};
}

std::string GuestCpu::Where(uint64_t Pc) const {
  std::string Name = Namer(Pc);
  return Hex(Pc) + (Name.empty() ? "" : " (" + Name + ")");
}

// ---- Service hooks ------------------------------------------------------------------

uint64_t GuestCpu::StackPointer() const {
  return ReadRegister(CpuModeValue == Mode::X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
}

uint64_t GuestCpu::Argument(unsigned Index) const {
  if (CpuModeValue == Mode::X64) {
    static const int ArgRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    if (Index < 4) {
      return ReadRegister(ArgRegs[Index]);
    }
  }
  // On the stack above the return address (past the home area on x64).
  uint64_t At = StackPointer() + WordSize() * (Index + 1);
  uint64_t Value = 0;
  const uint8_t *Host = Space->Host(At, WordSize(), kRead);
  if (Host == nullptr) {
    const_cast<GuestCpu *>(this)->Fault("argument " + std::to_string(Index + 1) + " of a service call lies off the stack");
  }
  std::memcpy(&Value, Host, WordSize());
  return Value;
}

void GuestCpu::Return(uint64_t Value, bool High) {
  bool X64 = CpuModeValue == Mode::X64;
  if (X64) {
    WriteRegister(UC_X86_REG_RAX, Value);
  } else {
    WriteRegister(UC_X86_REG_EAX, (uint32_t)Value);
    if (High) {
      WriteRegister(UC_X86_REG_EDX, (uint32_t)(Value >> 32));
    }
  }
  // The caller's RET: back to the return address, off the stack.
  uint64_t Sp = StackPointer();
  uint64_t Back = 0;
  const uint8_t *Host = Space->Host(Sp, WordSize(), kRead);
  if (Host == nullptr) {
    Fault("the return address of a service call lies off the stack");
  }
  std::memcpy(&Back, Host, WordSize());
  WriteRegister(X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP, Sp + WordSize());
  WriteRegister(X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, Back);
}

uint64_t GuestCpu::ReadRegister(int Id) const {
  uint64_t Value = 0;
  uc_reg_read(Uc, Id, &Value);
  return Value;
}

void GuestCpu::WriteRegister(int Id, uint64_t Value) { uc_reg_write(Uc, Id, &Value); }

// ---- For a debugger -------------------------------------------------------------------

void GuestCpu::Observe(GuestObserver *Watcher) {
  if (Observer == nullptr && Watcher != nullptr) {
    // Accesses stay on the emulator's fast path until the debugger watches
    // data (WatchData).
    uc_hook Handle;
    uc_hook_add(Uc, &Handle, UC_HOOK_CODE, (void *)Callbacks::Observed, this, 1, 0);
  }
  Observer = Watcher;
}

void GuestCpu::SlowAccessesFromNowOn() {
  if (SlowAccesses) {
    return;
  }
  // Code translated from now on takes the checked path for every access;
  // code translated before is dropped, so that the processor translates it
  // again that way.
  uc_hook Handle;
  uc_hook_add(Uc, &Handle, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)Callbacks::Nothing, this, ~0ull, ~0ull);
  // Region by region: dropping every translation at once walks the
  // emulator's whole page table (a tenth of a second).
  CodeWritten(0, ~0ull);
  SlowAccesses = true;
}

uint64_t GuestCpu::WatchData(uint64_t Address, uint64_t Size, bool Read, bool Write) {
  uint64_t End = Address + Size < Address ? ~0ull : Address + Size;
  if (!Read && EmulatorRepair().Active && Space != nullptr && Space->Host(Address, End - Address) != nullptr) {
    // Memory, not a device's registers: the repair sees every store to a
    // page of it off the fast path. The watched pages leave it
    // (StoresNeedNoChecks), once the emulator's TLB is emptied, and no other
    // access pays. The handles stand apart from the emulator's hook handles
    // by their top bit.
    DataWatchList.push_back({this, Address, End, (1ull << 63) | ++PageWatchCount, true});
    PageWatches++;
    ForgetFastPages(EmulatorCpu);
    return DataWatchList.back().Handle;
  }
  SlowAccessesFromNowOn();
  // The widest single access the emulator reports (an 8-byte load or store;
  // wider instructions are reported in pieces), with room to spare.
  constexpr uint64_t kWidestAccess = 16;
  DataWatchList.push_back({this, Address, End, 0});
  DataWatch &W = DataWatchList.back();
  uint64_t From = Address > kWidestAccess - 1 ? Address - (kWidestAccess - 1) : 0;
  uc_hook Handle = 0;
  int Types = (Read ? UC_HOOK_MEM_READ : 0) | (Write ? UC_HOOK_MEM_WRITE : 0);
  uc_hook_add(Uc, &Handle, Types, (void *)Callbacks::Watched, &W, From, End - 1);
  W.Handle = (uint64_t)Handle;
  // Stores reach the hook only on the emulator's checked path.
  DataWatches++;
  ForgetFastPages(EmulatorCpu);
  return W.Handle;
}

void GuestCpu::UnwatchData(uint64_t Handle) {
  auto It = std::find_if(DataWatchList.begin(), DataWatchList.end(), [&](const DataWatch &W) { return W.Handle == Handle; });
  if (It == DataWatchList.end()) {
    return;
  }
  if (It->ByPages) {
    DataWatchList.erase(It);
    PageWatches--;
    return;
  }
  uc_hook_del(Uc, (uc_hook)Handle);
  DataWatchList.erase(It);
  DataWatches -= DataWatches > 0 ? 1 : 0;
}

void GuestCpu::ReadRegisterBytes(int Id, void *Out) const { uc_reg_read(Uc, Id, Out); }

// ---- Checkpoints ------------------------------------------------------------------------

struct GuestCpu::State {
  uc_context *Context = nullptr;
  size_t ContextBytes = 0;
  uint64_t Blocks = 0, QuietBlocks = 0, LastBlock = 0, LastBlockEnd = 0;
  size_t CallEvents = 0;
  bool TraceMoved = false;
  ~State() {
    if (Context != nullptr) {
      uc_context_free(Context);
    }
  }
};

std::shared_ptr<const GuestCpu::State> GuestCpu::SaveState() const {
  auto S = std::make_shared<State>();
  if (uc_context_alloc(Uc, &S->Context) != UC_ERR_OK || uc_context_save(Uc, S->Context) != UC_ERR_OK) {
    throw std::runtime_error("the CPU emulator cannot save the processor's state");
  }
  S->ContextBytes = uc_context_size(Uc);
  S->Blocks = Blocks;
  S->QuietBlocks = QuietBlocks;
  S->LastBlock = LastBlock;
  S->LastBlockEnd = LastBlockEnd;
  S->CallEvents = CallEvents;
  S->TraceMoved = TraceMoved;
  return S;
}

void GuestCpu::RestoreState(const State &S) {
  if (uc_context_restore(Uc, S.Context) != UC_ERR_OK) {
    throw std::runtime_error("the CPU emulator cannot restore the processor's state");
  }
  // The flags as the saved state computes them, written back whole: the
  // emulator's copy of them beside its lazily computed ones is what the
  // next translated block starts from.
  WriteRegister(UC_X86_REG_EFLAGS, ReadRegister(UC_X86_REG_EFLAGS));
  StoreRunPending = false;
  ResumedInBlock = true;
  Blocks = S.Blocks;
  QuietBlocks = S.QuietBlocks;
  LastBlock = S.LastBlock;
  LastBlockEnd = S.LastBlockEnd;
  CallEvents = S.CallEvents;
  TraceMoved = S.TraceMoved;
}

size_t GuestCpu::StateBytes(const State &S) { return sizeof S + S.ContextBytes; }

void GuestCpu::WriteRegisterBytes(int Id, const void *In) { uc_reg_write(Uc, Id, In); }

} // namespace emu
