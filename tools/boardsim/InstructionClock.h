// The instruction clock of image boots, and the calls drawn on it.
//
// On the virtual board the firmware's own work takes no time: only stalls and
// polls move the virtual clock. When the images run, the runner sees every
// instruction, so a boot can be put on a clock that advances with both:
//
//   clock = virtual time + instructions executed in the boot / nominal rate
//
// The rate is nominal (--clock-rate, in million instructions per second; 100
// by default, so an instruction takes 10 ns): it is not a measurement of any
// processor, and it says nothing of caches, flash wait states or the board
// services' own cost, which take no instructions of the images. It orders the
// work between the waits and shows how it is shared; virtual time (the
// stalls, the polls) stays exactly as the board counts it. Clock times are
// whole nanoseconds.
//
// The firmware compiled into boardsim executes no image instructions: its
// boots keep virtual time only (VirtualClock).
//
// While the images run, every call of both images is recorded as a slice on
// its processor's track, by the profile's own reckoning of calls
// (emu/Profile.h), so that each function's slices add up to its inclusive
// instruction count. A run of calls of one function from one call of its
// caller keeps its first kCallsKeptApart calls as slices of their own; the
// rest join one slice that counts them and, by function, the instructions of
// their callees, so that a polling loop of a million calls is a handful of
// slices. A call draws at most kMostCallees callees; later ones are counted
// in it the same way.
#pragma once

#include "Boot.h"

#include "emu/Dwarf.h"
#include "emu/Profile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boardsim {

constexpr unsigned kDefaultClockMips = 100;
constexpr unsigned kMaxClockMips = 1000; // an instruction takes at least a nanosecond
constexpr uint64_t kCallsKeptApart = 8;
constexpr size_t kMostCallees = 256; // slices under one call

// One boot on a clock: when each event of its trace happened, where its calls
// lie, when it ended. Times in nanoseconds from the boot's start.
struct BootClock {
  struct Slice {
    std::string Name; // the function, as the profile names it
    unsigned Depth = 0; // 0: a call from the board
    uint64_t StartNs = 0, EndNs = 0;
    uint64_t Instructions = 0; // executed while the call was open, its callees' included
    uint64_t Calls = 1; // more than one: a run of calls merged
    // Calls under this one not drawn as slices (those of a merged run, and a
    // caller's past kMostCallees): instructions per function, each counted
    // once per instruction as the profile's inclusive figures count.
    std::vector<std::pair<std::string, uint64_t>> Callees;
  };
  std::vector<Slice> Calls[2]; // PEI, DXE: each in start order, a call before its callees
  std::vector<uint64_t> EventNs, LastAccessNs; // per trace event; the second the last access of a run
  uint64_t EndNs = 0;
  uint64_t Instructions = 0; // executed by both images in the boot
};

// Boots on virtual time alone (the host-compiled way).
std::vector<BootClock> VirtualClock(const BootRun &Run);

class InstructionClock : public emu::ExecutionObserver {
public:
  InstructionClock(const emu::DebugInfo *Pei, const emu::DebugInfo *Dxe, unsigned Mips);
  ~InstructionClock() override;

  void CallStarts(emu::Which Image, const std::string &What, unsigned Depth) override;
  void CallEnds(emu::Which Image, unsigned Depth) override;
  void Executed(emu::Which Image, uint64_t Rva, uint64_t StackPointer) override;

  // The boots of Run on the clock; what was recorded for them is let go.
  std::vector<BootClock> Take(const BootRun &Run);
  unsigned Mips() const { return Rate; }

  struct Node; // a call, with its callees

private:
  struct Record;
  struct Track;
  uint64_t Ns(uint64_t Us, uint64_t Instructions) const;
  void CloseTo(Track &T, size_t Depth);
  Record &RecordOf(const sim::Board &B);

  emu::Profile Calls; // the profile's stack, for the calls open at each instruction
  unsigned Rate;
  std::map<const sim::Board *, std::unique_ptr<Record>> Records;
  std::unique_ptr<Track> Tracks[2];
  std::vector<emu::Profile::OpenCall> Path;
};

// The clock the output names: "virtual time only ..." or the instruction
// clock with its rate.
std::string ClockLine(unsigned Mips);

} // namespace boardsim
