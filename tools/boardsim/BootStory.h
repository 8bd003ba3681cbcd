// The shape of a run for pictures: per boot its phases and the activities
// worth a row (the PCI scan, Setup items hidden, tokens written, MAC lists,
// BMC attempts, stalls, waits, long polls, debug output, S3, post codes, the
// reset or halt and its cause) with their virtual times, and how the boot
// ended. Read off the trace alone; the boot chart (BootChart.h) and the
// timeline (Timeline.h) draw it on a boot's clock (InstructionClock.h).
#pragma once

#include "Boot.h"
#include "InstructionClock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct BootStory {
  struct Span {
    enum class Shape {
      Mark,  // at its event
      Stall, // ends at its event, as long as the stall
      Poll,  // a run of accesses: from its first to its last
      Range  // from the event Order to the event LastOrder
    };
    std::string Row;   // "phase", "stalls", ...: the kinds of rows below
    std::string Label; // what the span or mark shows
    uint64_t StartUs = 0, EndUs = 0; // virtual time; a mark has StartUs == EndUs
    size_t Order = 0;                // the event's place in the boot's trace (from 1)
    Shape Kind = Shape::Mark;
    size_t LastOrder = 0; // a range's last event
    // Where the span lies on the boot's clock, in ns.
    uint64_t StartNs(const BootClock &C) const;
    uint64_t EndNs(const BootClock &C) const;
  };
  unsigned Number = 0;
  uint64_t EndUs = 0;
  std::string End; // "completed", "reset", "halted", "dead loop", "image fault"
  std::string EndDetail; // the halt code, the fault
  std::vector<Span> Phases;
  std::vector<Span> Activities; // in trace order
};

// The rows activities go in, in the order a chart shows them.
extern const char *const kStoryRows[];
extern const size_t kStoryRowCount;
// A run of at least this many identical accesses is a long poll.
constexpr uint64_t kLongPoll = 100;

std::vector<BootStory> StoriesOf(const BootRun &Run);

} // namespace boardsim
