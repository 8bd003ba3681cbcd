// The GDB remote stub of the image runner: the run. Stops, replays for
// going back, and the client's changes kept as history.
//
// The stub runs inside the processor's instruction hook: a stop is the hook
// waiting on the client, so stopping changes nothing in how the emulator
// translates or runs the code, and a replay counts the same instructions as
// the run it replays. Going back throws Rewind out of the hook; the boot
// unwinds like any board stop and Run boots the board again from its start,
// stopping at the wanted count.
#include "emu/GdbStub.h"
#include "emu/ImageFirmware.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace emu {

namespace {

using gdb::kSigIll;
using gdb::kSigInt;
using gdb::kSigSegv;
using gdb::kSigTrap;
using gdb::StopText;
constexpr uint64_t kInterruptPoll = 1024; // instructions between looks for Ctrl-C

unsigned ExitCode(const std::vector<sim::BootRecord> &Records) {
  if (Records.empty()) {
    return 0;
  }
  switch (Records.back().How) {
  case sim::BootRecord::End::Completed: return 0;
  case sim::BootRecord::End::Halted: return 4;
  case sim::BootRecord::End::Reset: return 5;
  case sim::BootRecord::End::DeadLoop: return 6;
  case sim::BootRecord::End::Fault: return 7;
  }
  return 0;
}

} // namespace

GdbOptions ParseGdbAddress(const std::string &Text) {
  GdbOptions Options;
  std::string Port = Text;
  size_t Colon = Text.rfind(':');
  if (Colon != std::string::npos) {
    Options.Host = Text.substr(0, Colon);
    Port = Text.substr(Colon + 1);
    if (Options.Host.size() > 2 && Options.Host.front() == '[' && Options.Host.back() == ']') {
      Options.Host = Options.Host.substr(1, Options.Host.size() - 2);
    }
  }
  if (Port.empty() || Port.size() > 5 || Port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(Port) > 65535 || Options.Host.empty()) {
    throw GdbError("--gdb wants [HOST:]PORT, a port from 0 to 65535 (0: any free port), not \"" + Text + "\"");
  }
  Options.Port = (uint16_t)std::stoul(Port);
  return Options;
}

// ---- The stub and its client ------------------------------------------------------

GdbStub::GdbStub(GdbOptions O) : Options(std::move(O)) { Link.Listen(Options.Host, Options.Port); }

std::unique_ptr<GdbStub> GdbStub::Unconnected(bool Pei) {
  std::unique_ptr<GdbStub> Stub(new GdbStub());
  Stub->Options.Pei = Pei;
  Stub->Mode = Going::Continue;
  return Stub;
}

GdbStub::~GdbStub() = default;

void GdbStub::UseImages(const ImageSet &Images) {
  const Image &I = Options.Pei ? Images.Pei : Images.Dxe;
  uint64_t At = Options.Pei ? Images.Options.Layout.PeiImage : Images.Options.Layout.DxeImage;
  ImageOffset = I.BaseFor(At) - I.LinkedBase;
  // The DWARF twin the build makes beside the image: debug/X.efi, and
  // debug/X.pe32 for the PE32 image a TE image X.te was made from.
  const std::string &Path = Options.Pei ? Images.Options.PeiImage : Images.Options.DxeImage;
  size_t Slash = Path.rfind('/');
  std::string Directory = Slash == std::string::npos ? "" : Path.substr(0, Slash + 1);
  std::string Stem = Path.substr(Directory.size());
  Stem = Stem.substr(0, Stem.rfind('.'));
  Twin = Directory + "debug/" + Stem + (Options.Pei ? ".pe32" : ".efi");
  // The board's symbol file: its service area (return trap first) lies at
  // 0x1010 in the file (tools/debugtwin/BoardServices.S).
  uint64_t Services = Options.Pei ? Images.Options.Layout.PeiServices : Images.Options.Layout.DxeServices;
  BoardFile = Directory + "debug/BoardServices" + (Options.Pei ? "Pei" : "Dxe") + ".elf";
  BoardOffset = Services - 0x1010;
}

void GdbStub::WaitForClient() {
  std::cerr << "boardsim: waiting for a debugger on " << Options.Host << ":" << Link.Port() << " ("
            << (Options.Pei ? "PEI" : "DXE") << " processor)" << std::endl;
  Link.Accept();
}

void GdbStub::Drop() {
  Link.Close();
  Mode = Going::Free;
}

// ---- The run ----------------------------------------------------------------------

std::vector<sim::BootRecord> GdbStub::Run(const std::function<std::vector<sim::BootRecord>()> &Boot,
                                          const std::string &BoardName) {
  BoardLabel = BoardName;
  if (Link.Listening()) {
    WaitForClient();
  }
  std::vector<sim::BootRecord> Records;
  while (true) {
    Executed = 0;
    Unseen = Pass{};
    NextEdit = 0;
    SegmentStart = 0;
    Run_++;
    Kept.Clear();
    PendingWatch.clear();
    Interrupted = false;
    try {
      Records = Boot();
      break;
    } catch (const Rewind &) {
      ReplayCount++;
    }
  }
  // The run ended: the client hears how, and may ask about the end before
  // it leaves.
  StopReply = "W" + gdb::HexByte(ExitCode(Records));
  if (Link.Connected() && Waiting) {
    Link.Send(StopReply);
    Waiting = false;
  }
  Serve(nullptr);
  return Records;
}

// ---- What the processor does ---------------------------------------------------------

void GdbStub::CatchUp() {
  uint64_t Passed = Unseen.Granted - Unseen.Left;
  if (Passed != 0) {
    Executed += Passed;
    LastPc = Unseen.Last;
  }
  Unseen = Pass{};
}

void GdbStub::LetPass(const GuestCpu &Cpu) {
  // Only while nothing can stop the processor at an instruction of its own:
  // running on with no breakpoint, or running free.
  bool Quiet = Mode == Going::Free || (Mode == Going::Continue && Breakpoints.empty() && HwBreakpoints.empty() &&
                                       PendingWatch.empty() && !Interrupted);
  if (!Quiet || Cpu.Attachment() == 0 || (!Watches.empty() && Armed != &Cpu)) {
    return;
  }
  // The next instruction the stub must see: the next look for Ctrl-C, the
  // next checkpoint due, the next change of the client's to make again. A
  // new stretch of checkpoints (the board did what none holds) is noticed
  // at the next of these, before any checkpoint is taken in it.
  uint64_t Next = (Executed + kInterruptPoll - 1) / kInterruptPoll * kInterruptPoll;
  if (Mode != Going::Free && Spacing != 0) {
    Next = std::min(Next, std::max(NextCheckpoint, Executed));
  }
  if (NextEdit < Edits.size()) {
    Next = std::min(Next, std::max(Edits[NextEdit].At, Executed));
  }
  if (Next > Executed) {
    Unseen.Attachment = Cpu.Attachment();
    Unseen.Granted = Unseen.Left = Next - Executed;
  }
}

void GdbStub::Instruction(GuestCpu &Cpu, uint64_t Address) {
  CatchUp();
  Look(Cpu, Address);
  LetPass(Cpu);
}

void GdbStub::Look(GuestCpu &Cpu, uint64_t Address) {
  uint64_t Position = Executed++;
  LastPc = Address;
  if (Armed != &Cpu && !Watches.empty()) {
    ArmWatches(Cpu);
  }
  if (Mode != Going::Free && Spacing != 0) {
    Checkpointing(Cpu, Position);
  }
  if (NextEdit < Edits.size()) {
    Reapply(Cpu, Position);
  }
  switch (Mode) {
  case Going::Free: return;
  case Going::Start: Stop(Cpu, StopText(kSigTrap)); return;
  case Going::Continue:
    if (!PendingWatch.empty()) {
      std::string Reason = std::move(PendingWatch);
      PendingWatch.clear();
      Stop(Cpu, StopText(kSigTrap, Reason));
    } else if (!Breakpoints.empty() && Breakpoints.count(Address) != 0) {
      Stop(Cpu, StopText(kSigTrap, SwBreak ? "swbreak:;" : ""));
    } else if (!HwBreakpoints.empty() && HwBreakpoints.count(Address) != 0) {
      Stop(Cpu, StopText(kSigTrap, HwBreak ? "hwbreak:;" : ""));
    } else if (Position % kInterruptPoll == 0 && Link.Connected() && Link.Interrupted()) {
      Mode = Going::Step; // stop at the next instruction
      PendingWatch.clear();
      Interrupted = true;
    }
    return;
  case Going::Step: {
    std::string Reason = std::move(PendingWatch);
    PendingWatch.clear();
    unsigned Signal = Interrupted ? kSigInt : kSigTrap;
    Interrupted = false;
    Stop(Cpu, StopText(Signal, Reason));
    return;
  }
  case Going::ReplayTo:
    if (Position == Target) {
      PendingWatch.clear();
      Stop(Cpu, ReplayReply);
    }
    return;
  case Going::FindLast:
    if (Position == Target) {
      // Back where the client stood: now replay to the last hit before it,
      // or to the start of the history when there was none.
      if (!Hit && SegmentStart != 0) {
        // Nothing between the checkpoint this search started from and
        // Target: on to the stretch before it.
        Target = SegmentStart;
        if (!GoBackTo(&Cpu, SegmentStart - 1)) {
          throw Rewind{}; // the whole boot up to there, from its start
        }
      }
      Mode = Going::ReplayTo;
      Target = Hit ? LastHit : 0;
      ReplayReply = Hit ? HitReply : StopText(kSigTrap, "replaylog:begin;");
      if (!GoBackTo(&Cpu, Target)) {
        throw Rewind{};
      }
    }
    if (Breakpoints.count(Address) != 0) {
      Hit = true;
      LastHit = Position;
      HitReply = StopText(kSigTrap, SwBreak ? "swbreak:;" : "");
    } else if (HwBreakpoints.count(Address) != 0) {
      Hit = true;
      LastHit = Position;
      HitReply = StopText(kSigTrap, HwBreak ? "hwbreak:;" : "");
    }
    return;
  }
}

void GdbStub::Access(GuestCpu &, bool Write, uint64_t Address, unsigned Size) {
  CatchUp(); // the instruction that makes the access is counted
  if (Mode == Going::Free) {
    return;
  }
  for (const Watch &W : Watches) {
    bool Wanted = W.Type == '4' || (W.Type == '2') == Write;
    if (!Wanted || Address >= W.Address + W.Size || Address + Size <= W.Address) {
      continue;
    }
    std::string Reason = std::string(W.Type == '2' ? "watch" : W.Type == '3' ? "rwatch" : "awatch") + ":" +
                         gdb::HexNumber(std::max(Address, W.Address)) + ";";
    if (Mode == Going::FindLast) {
      if (Executed - 1 < Target) {
        Hit = true;
        LastHit = Executed - 1; // before the instruction that made the access
        HitReply = StopText(kSigTrap, Reason);
      }
    } else if (Mode == Going::Continue || Mode == Going::Step) {
      PendingWatch = Reason; // reported once the instruction has run
    }
    return;
  }
}

void GdbStub::Faulted(GuestCpu &Cpu, const std::string &What) {
  CatchUp();
  LastFault = What;
  if (Mode == Going::Free || !Link.Connected()) {
    return;
  }
  // The client stands at the faulting instruction (the fault report names
  // the start of its block; the stub knows the instruction itself). The
  // stub shows it as the program counter rather than writing it: a write
  // would make the emulator go on from there, and the boot must end.
  AtFault = true;
  std::string Lower = What;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return (char)std::tolower(C); });
  bool Illegal = Lower.find("invalid instruction") != std::string::npos;
  PendingWatch.clear();
  Stop(Cpu, StopText(Illegal ? kSigIll : kSigSegv));
  AtFault = false;
}

void GdbStub::Stop(GuestCpu &Cpu, const std::string &Reply) {
  Now = Executed - 1;
  if (StopLook) {
    StopLook(Cpu);
  }
  gdb::CpuTarget T(Cpu);
  StopReply = WithRegisters(T, Reply);
  if (Waiting) {
    Link.Send(StopReply);
    Waiting = false;
  }
  Mode = Going::Continue; // until the client says otherwise
  Serve(&T);
}

// ---- The client's changes, as history -----------------------------------------------------

bool GdbStub::Remember(bool Memory, uint64_t Where, const uint8_t *Bytes, size_t Size) {
  if (AtFault) {
    return true; // the boot ends at the fault: nothing after it to replay
  }
  if (Edits.size() >= kMaxEdits) {
    return false;
  }
  // A change made after going back starts a new history from here.
  while (!Edits.empty() && Edits.back().At > Now) {
    Edits.pop_back();
  }
  Kept.DropAfter(Now); // they hold the history the change replaces
  Edits.push_back({Now, Memory, Where, std::vector<uint8_t>(Bytes, Bytes + Size)});
  NextEdit = Edits.size();
  return true;
}

void GdbStub::Reapply(GuestCpu &Cpu, uint64_t Position) {
  gdb::CpuTarget T(Cpu);
  while (NextEdit < Edits.size() && Edits[NextEdit].At <= Position) {
    const Edit &E = Edits[NextEdit++];
    if (E.At != Position) {
      continue;
    }
    if (E.Memory) {
      WriteMemory(T, E.Where, E.Bytes);
    } else {
      T.WriteRegister(E.Where, E.Bytes.data());
    }
  }
}

void GdbStub::ArmWatches(GuestCpu &Cpu) {
  // A processor made again (after its emulator gave up in an earlier boot)
  // gets the watches afresh.
  for (Watch &W : Watches) {
    W.Handle = Cpu.WatchData(W.Address, W.Size, W.Type != '2', W.Type != '3');
  }
  Armed = &Cpu;
}

} // namespace emu

namespace emu {

// ---- Checkpoints ----------------------------------------------------------------------

void GdbStub::Checkpointing(GuestCpu &Cpu, uint64_t Position) {
  if (&Cpu != StretchCpu || Cpu.Attachments() != StretchBoot || Cpu.UntrackedEffects() != StretchEffects ||
      Run_ != StretchRun) {
    // The board did what no checkpoint holds: a new stretch begins.
    Kept.Clear();
    StretchCpu = &Cpu;
    StretchBoot = Cpu.Attachments();
    StretchEffects = Cpu.UntrackedEffects();
    StretchRun = Run_;
    NextCheckpoint = Position + Spacing;
    return;
  }
  if (Cpu.Calls().empty()) {
    return;
  }
  if (Cpu.Calls().back() != StretchCall) {
    // Into a call or back out of one: the checkpoints of calls that ended
    // cannot serve again.
    StretchCall = Cpu.Calls().back();
    Kept.DropEndedCalls(Cpu.Calls());
  }
  if (Position < NextCheckpoint || !Cpu.CanCheckpoint(LastPc)) {
    return;
  }
  if (const Checkpoint *Ahead = Kept.After(Position); Ahead != nullptr && Ahead->Position < Position + Spacing) {
    NextCheckpoint = Ahead->Position + Spacing; // one lies close ahead already
    return;
  }
  // Taken before the client's changes at this instruction are made again:
  // a restore makes them as the replay does.
  const Checkpoint *Before = Kept.AtOrBefore(Position);
  Checkpoint C;
  C.Position = Position;
  C.Call = StretchCall;
  C.Cpu = Cpu.SaveState();
  C.Memory = MemoryImage::Take(Cpu.Memory(), Before != nullptr ? &Before->Memory : nullptr);
  C.Board = Cpu.Board().SaveState();
  Kept.Add(std::move(C));
  NextCheckpoint = Position + Spacing;
}

bool GdbStub::GoBackTo(GuestCpu *Cpu, uint64_t Position) {
  if (AtFault || Cpu == nullptr || !Cpu->CanResume() || Cpu != StretchCpu || Run_ != StretchRun ||
      Cpu->Attachments() != StretchBoot || Cpu->UntrackedEffects() != StretchEffects || Cpu->Calls().empty()) {
    return false;
  }
  const Checkpoint *C = Kept.AtOrBefore(Position, Cpu->Calls());
  if (C == nullptr) {
    return false;
  }
  throw GuestCpu::Resume{[this, Cpu, C] { Restore(*Cpu, *C); }, C->Call};
}

void GdbStub::Restore(GuestCpu &Cpu, const Checkpoint &C) {
  Cpu.RestoreState(*C.Cpu);
  C.Memory.Restore(Cpu);
  Cpu.Board().RestoreState(C.Board);
  Executed = C.Position;
  Unseen = Pass{};
  SegmentStart = C.Position;
  NextEdit = (size_t)(std::lower_bound(Edits.begin(), Edits.end(), C.Position,
                                       [](const Edit &E, uint64_t P) { return E.At < P; }) -
                      Edits.begin());
  NextCheckpoint = C.Position + Spacing;
  PendingWatch.clear();
  Interrupted = false;
  RestoreCount++;
}

} // namespace emu

