// The emulated processor that runs an image on the virtual board: its memory
// (regions of host memory mapped at guest addresses), the instructions with a
// board-visible effect (port and device-memory access, MSRs, debug and control
// registers, the time-stamp counter, PAUSE, CPUID, the dead loop), calls into
// the image by its calling convention, and the checks on every call.
#pragma once

#include "emu/Execution.h"
#include "sim/Board.h"

#include <csetjmp>
#include <cstdint>
#include <list>
#include <exception>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct uc_struct;
struct uc_context;

namespace emu {

// One stretch of guest memory and the host memory behind it.
struct Region {
  std::string Name; // for fault reports: "DXE image .rdata", "board RAM", ...
  uint64_t Guest = 0;
  uint64_t Size = 0;
  uint8_t *Host = nullptr;
  uint32_t Perms = 0; // kRead | kWrite | kExecute
};

constexpr uint32_t kRead = 1, kWrite = 2, kExecute = 4; // as the emulator counts them
constexpr uint64_t kPageSize = 4096;

// The guest memory of one boot, shared by its PEI and DXE processors.
class AddressSpace {
public:
  void Add(const Region &R);
  // The host bytes behind [Address, Address + Size), when the whole range is
  // mapped (across neighbouring regions too) with at least Perms; else null.
  uint8_t *Host(uint64_t Address, uint64_t Size, uint32_t Perms = kRead) const;
  const Region *At(uint64_t Address) const;
  const std::vector<Region> &All() const { return Regions; }

private:
  std::vector<Region> Regions; // sorted by guest address
};

// Host memory for a region: page-aligned, zero-filled, freed with the owner.
class HostPages {
public:
  explicit HostPages(uint64_t Size);
  ~HostPages();
  HostPages(const HostPages &) = delete;
  HostPages &operator=(const HostPages &) = delete;
  uint8_t *Data() const { return Bytes; }
  uint64_t Size() const { return Length; }

private:
  uint8_t *Bytes = nullptr;
  uint64_t Length = 0;
};

// What a guest-to-board call lands on: the service hook area and what each
// hook address stands for. Filled by the service tables (Services.h).
class HookArea;
class GuestCpu;

// What a debugger sees of a processor (the GDB stub, emu/GdbStub.h): each
// instruction before it runs, each access to memory it asked to watch, and
// a fault before it ends the boot. Each may block while the debugger looks
// around, and may throw to abandon the boot.
class GuestObserver {
public:
  virtual ~GuestObserver() = default;
  virtual void Instruction(GuestCpu &Cpu, uint64_t Address) = 0;
  virtual void Access(GuestCpu &Cpu, bool Write, uint64_t Address, unsigned Size) = 0;
  virtual void Faulted(GuestCpu &Cpu, const std::string &What) = 0;

  // Instructions the observer lets pass unseen, when it knows that none of
  // them needs it (no stop, checkpoint or change due there): the processor
  // counts them down (Left) without calling Instruction, so that the
  // observer's look costs next to nothing while it only watches. They are
  // the instructions of one attachment of one processor to a boot
  // (GuestCpu::Attachment); Granted minus Left is how many passed.
  struct Pass {
    uint64_t Attachment = 0; // none
    uint64_t Granted = 0, Left = 0;
    uint64_t Last = 0; // the address of the last instruction that passed
  };
  Pass Unseen;
};

class GuestCpu {
public:
  enum class Mode { Ia32, X64 };

  // Namer turns a guest code address into "Function+0x12" for reports.
  GuestCpu(Mode M, HookArea &Hooks, std::function<std::string(uint64_t)> Namer);
  ~GuestCpu();
  GuestCpu(const GuestCpu &) = delete;
  GuestCpu &operator=(const GuestCpu &) = delete;

  Mode CpuMode() const { return CpuModeValue; }
  // Where calls from outside start their stack (the top of a stack region).
  void SetStackTop(uint64_t Address) { StackTop = Address; }
  unsigned WordSize() const { return CpuModeValue == Mode::X64 ? 8 : 4; }
  // Puts the processor on a board for one boot, with that boot's memory. A
  // processor serves one boot after another: memory that stays where it was
  // stays mapped, with the code already translated for it.
  void Attach(sim::Board &B, const AddressSpace &Memory);
  sim::Board &Board() { return *Owner; }
  const AddressSpace &Memory() const { return *Space; }

  // Emulates the board-visible instructions found in [Address, Address +
  // Size) of image code where they execute, behind any prefixes the
  // processor takes.
  void WatchCode(uint64_t Address, uint64_t Size);

  // The host wrote [Address, Address + Size) of guest memory behind the
  // processor's back (an image laid out again, a patch, a debugger's
  // write): code translated from what lay there before is dropped.
  void CodeWritten(uint64_t Address, uint64_t Size);

  // Reports to Watcher every instruction executed in [Begin, End) of guest
  // memory, as an RVA from Base, and every call into the image, as image
  // Image. Set before the processor runs: code translated earlier would not
  // report.
  void ReportExecution(ExecutionObserver *Watcher, Which Image, uint64_t Base, uint64_t Begin, uint64_t End);

  // Calls a function of the image with its calling convention (Microsoft
  // x64, or IA-32 cdecl with one stack word per argument) and returns RAX
  // (EAX). What names the call in reports ("ImageEntry"). Checks that the
  // function keeps the stack pointer and the callee-saved registers.
  uint64_t Call(uint64_t Function, const std::vector<uint64_t> &Args, const std::string &What);

  // Ends the boot: records an image-fault event and stops the board.
  // At: the instruction it names, when not the program counter's.
  [[noreturn]] void Fault(const std::string &What, uint64_t Data = 0, uint64_t At = ~0ull);

  // ---- For service hooks (guest-to-board calls) ----------------------------
  // The Index-th argument word of the call being served (IA-32: stack words).
  uint64_t Argument(unsigned Index) const;
  // Returns from the call being served with Value in RAX (EAX, and EDX for
  // the high half when High).
  void Return(uint64_t Value, bool High = false);
  uint64_t StackPointer() const;
  uint64_t ReadRegister(int Id) const;
  void WriteRegister(int Id, uint64_t Value);

  // ---- For a debugger ----------------------------------------------------------
  // Shows every instruction of this processor to Observer from now on.
  void Observe(GuestObserver *Observer);
  // Shows reads (Read), writes (Write) or both of [Address, Address + Size)
  // to the observer: every access that touches one of its bytes, whatever
  // its width and wherever it starts, with the access's own address and
  // size. The handle takes the watch away again. A watch on writes alone to
  // memory, with the store-path repair active, makes only the stores to its
  // pages take the emulator's checked path (StoreReached); any other watch
  // (reads, device registers) makes every access take it from then on.
  uint64_t WatchData(uint64_t Address, uint64_t Size, bool Read, bool Write);
  void UnwatchData(uint64_t Handle);
  // A register of any width (x87 and vector registers too), as raw bytes.
  void ReadRegisterBytes(int Id, void *Out) const;
  void WriteRegisterBytes(int Id, const void *In);

  // ---- For a debugger's checkpoints ---------------------------------------------
  // The processor as the emulator holds it (every register, hidden parts and
  // lazily computed flags included) with the hang rules' counters: what a
  // checkpoint keeps of it. Guest memory and the board are kept apart.
  struct State;
  std::shared_ptr<const State> SaveState() const;
  // The hang rules' counts of blocks so far: in the call from outside, and
  // since the board last saw an effect.
  std::pair<uint64_t, uint64_t> BlockCounts() const { return {Blocks, QuietBlocks}; }
  void RestoreState(const State &S);
  static size_t StateBytes(const State &S);
  // Effects on the board that a checkpoint does not hold, counted from the
  // processor's first boot: each attachment to a boot, device memory mapped
  // on first touch, and (the board counts them, sim::Board::UntrackedChanges)
  // parts and devices that came and accesses of devices that keep no state.
  // A checkpoint restores the board only while this count stands where it
  // stood.
  uint64_t UntrackedEffects() const { return Untracked + (Owner != nullptr ? Owner->UntrackedChanges : 0); }
  // The calls into the image in progress (from the board, and from a
  // service the image called), outermost first, each by a number no other
  // call of the processor has. A checkpoint resumes the call it was taken
  // in, whose frames on the host's stack are the board's own: it serves
  // while that call is in progress (the calls inside it end first).
  const std::vector<uint64_t> &Calls() const { return CallStack; }
  // Boots the processor has been attached to so far: a checkpoint holds for
  // the boot it was taken in.
  uint64_t Attachments() const { return AttachCount; }
  // This attachment to a boot, unique among all processors of the process
  // (0: never attached).
  uint64_t Attachment() const { return AttachmentId; }
  // Whether the observer's Instruction now may throw Resume: it sees an
  // instruction the emulator is about to run (not the return into the board).
  bool CanResume() const { return InEmulation && !Pending; }
  // Whether a checkpoint may be taken at the instruction at Address that
  // the observer sees: not at the return into the board, which a restore
  // cannot run again, nor at a service's entry in the hook area, whose
  // service has run already when the observer sees it.
  bool CanCheckpoint(uint64_t Address) const;
  // Thrown by an observer's Instruction: the processor leaves the
  // instruction unexecuted, and once the emulator has stopped, Then runs
  // (it restores a checkpoint) and the call into the image numbered Call
  // (one of Calls) goes on from the program counter it left. The calls made
  // inside it end first, as an exception ends them.
  struct Resume {
    std::function<void()> Then;
    uint64_t Call = 0;
  };

  // For the repair to the emulator's store path (emu/EmulatorPatch.cpp):
  // whether guest stores to the guest-physical page at Page of the
  // processor whose emulator runs on this thread need none of the
  // emulator's checks (the page is writable, can hold no code, and no data
  // of it is watched). Notes EmulatorCpu, the emulator's state for that
  // processor. False while board code runs in a callback.
  static bool StoresNeedNoChecks(void *EmulatorCpu, uint64_t Page);
  // For the repair too: whether the processor whose emulator runs on this
  // thread watches writes by their pages, and a store it made to Size bytes
  // at the host memory Host that took the checked path.
  static bool StoresWatched();
  static void StoreReached(const uint8_t *Host, uint64_t Size);

  // Whether the emulator aborted inside this processor; it is never run
  // again then.
  bool Broken() const { return Poisoned; }
  void AbortedByEmulator();

  // When the runner calls it a hang. Each rule counts something that a wait
  // the firmware bounds cannot exhaust, so no board the firmware finishes
  // can trip it (docs/image-runner.md gives the worst legitimate boot and
  // the margins):
  //  - kQuietBlockLimit blocks of code without any effect the board sees (a
  //    port or device access, a special instruction, a service call): a
  //    loop that only computes;
  //  - kRepeatLimit identical accesses in a row (one trace event with that
  //    count): a loop that polls a register that never changes; the
  //    longest wait of the firmware reads its status 65,535 times;
  //  - kCallEventLimit trace events, runs of repeats counted once, in one
  //    call into the image from outside (an entry point, a notify function,
  //    a board hook): a loop whose accesses differ from one to the next, so
  //    that its trace stays small;
  //  - kCallBlockLimit blocks in one such call: anything else.
  static constexpr uint64_t kQuietBlockLimit = 1000000;
  static constexpr uint64_t kRepeatLimit = 1000000;
  static constexpr uint64_t kCallEventLimit = 100000;
  static constexpr uint64_t kCallBlockLimit = 100000000;

private:
  struct Callbacks;
  friend struct Callbacks;

  // A debugger's watch on data: the emulator matches a memory hook on where
  // an access starts, so the hook covers the widest access that can end in
  // the range, and the callback keeps the accesses that touch it.
  struct DataWatch {
    GuestCpu *Cpu;
    uint64_t Begin, End; // [Begin, End)
    uint64_t Handle;
    bool ByPages = false; // writes only, seen through the pages' checked store path: no hook
  };

  struct DeviceWindow {
    GuestCpu *Cpu;
    uint64_t Base;
    uint64_t Size;
  };
  void SyncMemory();
  int RunGuarded(uint64_t Function, uint64_t Trap); // a uc_err
  void MapDevices(uint64_t Address, uint64_t Size);
  void MapDeviceHole(uint64_t Page);
  void EmulateSpecial(uint64_t Pc);
  void CheckThread() const; // a processor serves the thread that made it
  void SlowAccessesFromNowOn();
  std::string Where(uint64_t Pc) const;
  void RaisePending();
  void CheckForHang() __attribute__((noinline)); // the rules above, from the block hook
  void Hang(const std::string &What);              // ends the boot as a hang (from the block hook)

  sim::Board *Owner = nullptr;
  GuestObserver *Observer = nullptr;
  Mode CpuModeValue;
  const AddressSpace *Space = nullptr;
  HookArea &Hooks;
  std::function<std::string(uint64_t)> Namer;
  uc_struct *Uc = nullptr;
  void *EmulatorCpu = nullptr; // as the store-path repair saw it
  unsigned DataWatches = 0;    // watches on data in place that hook every access
  unsigned PageWatches = 0;    // watches on writes seen by their pages
  uint64_t PageWatchCount = 0; // made so far, for their handles
  // The store of the instruction running now, as the pieces of it that
  // reached StoreReached add up (the emulator stores an unaligned value to
  // such a page byte by byte): shown whole at the next instruction.
  uint64_t StoreRunBegin = 0, StoreRunEnd = 0;
  bool StoreRunPending = false;
  void FlushStoreRun();
  // A restored state stands inside a block whose start the hang rules have
  // counted: the block the emulator begins there is not a new one.
  bool ResumedInBlock = false;
  std::list<DataWatch> DataWatchList; // stable addresses for the callbacks
  bool SlowAccesses = false;   // every access translated from now on reaches the memory hooks
  std::thread::id Thread;      // the thread that made the processor
  std::set<uint64_t> Watched; // addresses with an instruction hook
  // Of those, the ones whose hook is the observer's: with a hook on every
  // instruction, one that also serves these keeps the emulator's walk
  // through its hooks short at each instruction.
  std::set<uint64_t> ObservedSpecials;
  // A filter in front of it, looked at for every instruction: bit
  // SpecialBit(A) is set for each of its addresses.
  std::vector<uint64_t> SpecialFilter = std::vector<uint64_t>(1024, 0);
  static size_t SpecialBit(uint64_t Address) { return (size_t)((Address ^ (Address >> 16)) & 0xFFFF); }
  std::vector<Region> Mapped;        // memory regions mapped now
  std::list<DeviceWindow> Devices;   // device windows mapped now (stable addresses for the callbacks)
  std::exception_ptr Pending;       // a board stop raised inside a callback
  unsigned Depth = 0;               // calls into the image in progress
  uint64_t Untracked = 0;           // see UntrackedEffects
  std::vector<uint64_t> CallStack;  // see Calls
  uint64_t CallCount = 0;
  uint64_t AttachCount = 0;
  uint64_t AttachmentId = 0;
  ::uc_context *PowerOn = nullptr; // the registers each boot starts from
  bool InEmulation = false;         // the observer sees an instruction from inside the emulator
  bool AtReturnTrap = false;        // or the return into the board
  uint64_t StackTop = 0;
  bool Poisoned = false;
  std::vector<sigjmp_buf *> Jumps; // one per call into the image in progress
  uint64_t Blocks = 0;      // in the call from outside in progress
  uint64_t QuietBlocks = 0; // since the board last saw an effect
  size_t CallEvents = 0;    // trace events when the call from outside began
  bool TraceMoved = false;  // the board ran since the hang rules last read its trace
  uint64_t LastBlock = 0;
  uint64_t LastBlockEnd = 0; // past its last byte
  ExecutionObserver *Watcher = nullptr;
  Which WatchedImage = Which::Dxe;
  uint64_t WatchedBase = 0;
  // The last invalid memory access, for the fault report.
  bool AccessFault = false;
  int AccessType = 0;
  uint64_t AccessAddress = 0;
};

} // namespace emu
