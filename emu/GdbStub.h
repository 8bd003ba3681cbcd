// A GDB remote stub for the images on the virtual board: gdb or lldb
// connects over TCP and debugs one processor of a boot (the PEI module or
// the DXE driver) while the other runs freely. It sees the processor through
// GuestObserver: every instruction of it passes the stub before it runs, so
// breakpoints never touch the image, and instructions are counted, so that
// going back in time is replaying the boot (a pure function of its board
// file and images) from its start to an earlier count.
//
// Its parts, one file each: the connection (GdbConnection: socket, acks,
// input while the target runs), the target (GdbTarget: registers as the
// processor model describes them, memory), the command table
// (GdbCommands.cpp: one dispatcher for every state), the monitor commands
// (GdbMonitor.cpp), and here the run: stops, replays and the client's
// changes kept as history (GdbStub.cpp).
#pragma once

#include "emu/Checkpoints.h"
#include "emu/GdbConnection.h"
#include "emu/GdbPacket.h"
#include "emu/GdbTarget.h"
#include "emu/Guest.h"
#include "sim/Runner.h"

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

class ImageSet;

struct GdbOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0; // 0: a free port, which Port() tells
  bool Pei = false;  // debug the PEI module's processor rather than the DXE driver's
};

// "[HOST:]PORT" as the command line gives it; throws GdbError.
GdbOptions ParseGdbAddress(const std::string &Text);

class GdbStub : public GuestObserver {
public:
  // Listens on the address; throws GdbError when it cannot.
  explicit GdbStub(GdbOptions Options);
  ~GdbStub() override;
  GdbStub(const GdbStub &) = delete;
  GdbStub &operator=(const GdbStub &) = delete;

  // A stub with no client that watches the processor as it does for a
  // client that continued: what watching costs, measured (bench/).
  static std::unique_ptr<GdbStub> Unconnected(bool Pei);
  // A breakpoint, as Z0 sets one; a watch, as Z2 (writes) or Z3 (reads)
  // sets one.
  void Break(uint64_t Address) { Breakpoints.insert(Address); }
  void AddWatch(uint64_t Address, uint64_t Size, bool Writes) { Watches.push_back({Address, Size, Writes ? '2' : '3', 0}); }
  // How monitor trace shows the board's events: the lines the log prints
  // for them (a program without a log has no monitor trace).
  void UseTraceLines(std::function<std::vector<std::string>(const sim::Board &)> Lines) {
    TraceLines = std::move(Lines);
  }

  // Handles one packet as the command table does while the processor
  // stands at T (null: after the end of the run), without a client, and
  // returns the answers. For the packet fuzz target; going back and killing
  // end in an exception there.
  std::vector<std::string> Answer(gdb::Target *T, const std::string &Packet);

  uint16_t Port() const { return Link.Port(); }
  bool Pei() const { return Options.Pei; }
  // Where the debugged image lies: its load address and linked base, for
  // qOffsets and the target description.
  void UseImages(const ImageSet &Images);
  // Waits for the one client (Run does when none came yet).
  void WaitForClient();

  // Runs a board's boots under the client. Boot runs them from the very
  // start and is called again for each replay; what the last call returned
  // is the run. Throws Killed when the client kills the run.
  std::vector<sim::BootRecord> Run(const std::function<std::vector<sim::BootRecord>()> &Boot,
                                   const std::string &BoardName);
  struct Killed {};

  void Instruction(GuestCpu &Cpu, uint64_t Address) override;
  void Access(GuestCpu &Cpu, bool Write, uint64_t Address, unsigned Size) override;
  void Faulted(GuestCpu &Cpu, const std::string &What) override;

  // How many replays from the start reverse execution has cost so far, and
  // how many restores of a checkpoint (for the tests and benchmarks).
  uint64_t Replays() const { return ReplayCount; }
  uint64_t Restores() const { return RestoreCount; }
  // Instructions between two checkpoints (0: none are taken; going back
  // always replays from the start), and the checkpoints held now.
  void UseCheckpointSpacing(uint64_t Instructions) { Spacing = Instructions; }
  const CheckpointList &Checkpoints() const { return Kept; }
  // The instruction count where the processor stands now (for benchmarks).
  uint64_t StoppedAt() const { return Now; }
  static constexpr uint64_t kCheckpointSpacing = 8192;
  // Called at every stop with the processor, for tests that compare stops.
  void OnStop(std::function<void(GuestCpu &)> Look) { StopLook = std::move(Look); }

  // The packet size the stub offers (qSupported PacketSize).
  static constexpr size_t kPacketSize = 0x4000;
  // What one client may set: past these, Z packets and writes are refused.
  static constexpr size_t kMaxBreakpoints = 4096;
  static constexpr size_t kMaxWatches = 64;
  static constexpr size_t kMaxEdits = 65536;

private:
  // Where the processor is going, between stops.
  enum class Going {
    Start,     // to its first instruction, where the client gets it
    Continue,  // until a breakpoint, a watchpoint or an interrupt
    Step,      // one instruction
    ReplayTo,  // a replay up to instruction Target, where it stops
    FindLast,  // a replay up to Target that notes the last hit before it
    Free,      // no client: runs to the end
  };
  struct Watch {
    uint64_t Address, Size;
    char Type; // '2' write, '3' read, '4' either
    uint64_t Handle;
  };
  // What the client changed while the processor stood at instruction At:
  // history, applied again when a replay passes At, so that going back lands
  // in the execution that had the change.
  struct Edit {
    uint64_t At;
    bool Memory;    // else a register
    uint64_t Where; // the address, or the register's number
    std::vector<uint8_t> Bytes;
  };
  struct Rewind {};
  GdbStub() = default;

  void Stop(GuestCpu &Cpu, const std::string &Reply);
  // The look at one instruction (Instruction counts it and lets the next
  // ones pass unseen where none of them needs the stub).
  void Look(GuestCpu &Cpu, uint64_t Address);
  // Counts the instructions the processor let pass since the last look.
  void CatchUp();
  // Lets the instructions up to the next one the stub must see pass unseen.
  void LetPass(const GuestCpu &Cpu);
  // Answers the client until it resumes the processor or goes away; with no
  // processor (the run ended), until it leaves or stays silent too long.
  void Serve(gdb::Target *T);
  // Handles one packet; true when the processor resumes.
  bool Handle(gdb::Target *T, const std::string &Packet); // T: null once the run ended
  void Reverse(gdb::Target &T, bool Step);
  // The command table's handlers (GdbCommands.cpp); each answers and says
  // whether the processor resumes.
  bool Reply(const std::string &Text);
  bool Transfer(std::string_view Request, std::string_view Annex, const std::string &Document);
  bool Resume(Going How);
  bool Kill(gdb::Target *T, bool Lldb);
  bool Store(gdb::Target &T, std::string_view Packet); // M, X
  bool Go(gdb::Target &T, std::string_view Packet);    // c, s, C, S
  bool Point(gdb::Target &T, std::string_view Packet); // Z, z
  std::string ReadRegisters(gdb::Target &T);
  void ReadRegister(gdb::Target &T, size_t Number, uint8_t *Bytes);
  void WriteRegister(gdb::Target &T, size_t Number, const uint8_t *Bytes);
  // A stop reply with the program counter, stack and frame pointers.
  std::string WithRegisters(gdb::Target &T, const std::string &Reply);
  // Notes a change the client made; false when the history is full.
  bool Remember(bool Memory, uint64_t Where, const uint8_t *Bytes, size_t Size);
  bool HistoryFull() const { return !AtFault && Edits.size() + 64 > kMaxEdits; } // room for a G packet
  void Reapply(GuestCpu &Cpu, uint64_t Position);
  std::string ReadMemory(gdb::Target &T, uint64_t Address, uint64_t Size);
  bool WriteMemory(gdb::Target &T, uint64_t Address, const std::vector<uint8_t> &Bytes);
  std::string Monitor(gdb::Target *T, const std::string &Command);
  bool SetWatch(gdb::Target &T, char Type, uint64_t Address, uint64_t Size, bool Insert);
  void ArmWatches(GuestCpu &Cpu);
  // Checkpoints: one taken where due; going back to Position through the
  // nearest checkpoint at or before it (throws GuestCpu::Resume), or false
  // when none serves and the boot must be replayed from its start.
  void Checkpointing(GuestCpu &Cpu, uint64_t Position);
  bool GoBackTo(GuestCpu *Cpu, uint64_t Position);
  void Restore(GuestCpu &Cpu, const Checkpoint &C);
  void Drop(); // the client is gone: the boot runs to its end

  GdbOptions Options;
  gdb::Connection Link{kPacketSize};
  bool SwBreak = false, HwBreak = false; // the client understands these stop reasons

  // The debugged image.
  uint64_t ImageOffset = 0; // load address minus linked base
  std::string Twin;         // the image's DWARF twin, for monitor symbols
  std::string BoardFile;    // the board's symbol file (tools/debugtwin/BoardServices.S)
  uint64_t BoardOffset = 0; // where it is placed: its addresses plus this
  std::string BoardLabel;

  Going Mode = Going::Start;
  bool Waiting = false;  // the client waits for a stop reply
  uint64_t Executed = 0; // instructions of the processor so far in this run
  uint64_t Now = 0;      // the instruction the processor stands before while stopped
  uint64_t Target = 0;   // of a replay
  uint64_t LastHit = 0;  // of a FindLast replay
  bool Hit = false;
  std::string HitReply;    // what the last hit of a FindLast replay reports
  std::string ReplayReply; // what the stop at the end of a replay reports
  bool Interrupted = false;
  uint64_t LastPc = 0;
  std::set<uint64_t> Breakpoints;   // Z0
  std::set<uint64_t> HwBreakpoints; // Z1
  bool AtFault = false;             // stopped at an image fault: the boot ends when it resumes
  std::vector<Edit> Edits;          // by At
  size_t NextEdit = 0;              // the first edit a replay has yet to apply
  std::function<std::vector<std::string>(const sim::Board &)> TraceLines;
  std::vector<Watch> Watches;
  GuestCpu *Armed = nullptr; // the processor the watches are on
  std::string PendingWatch;  // a watched access by the instruction that just ran
  std::string StopReply = "S05";
  std::string LastFault;
  uint64_t ReplayCount = 0;
  uint64_t RestoreCount = 0;
  uint64_t Spacing = kCheckpointSpacing;
  CheckpointList Kept;            // of the stretch the processor is in
  GuestCpu *StretchCpu = nullptr; // whose stretch, in which boot, since which effect
  uint64_t StretchBoot = 0, StretchEffects = 0, StretchRun = 0;
  uint64_t StretchCall = 0; // the innermost call into the image when last looked
  uint64_t NextCheckpoint = 0; // the position where the next one is due
  uint64_t Run_ = 0;           // boots of the board from its start so far
  uint64_t SegmentStart = 0;   // where the forward run of a FindLast began
  std::function<void(GuestCpu &)> StopLook;
};

} // namespace emu
