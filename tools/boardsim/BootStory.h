// The shape of a run for pictures: per boot its phases and the activities
// worth a row (stalls, BMC attempts, debug output, the S3 close, post codes)
// with their virtual times, and how the boot ended. Read off the trace alone;
// the boot chart (BootChart.h) and the timeline (Timeline.h) draw it.
#pragma once

#include "Boot.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct BootStory {
  struct Span {
    std::string Row;   // "phase", "stall", ...: the kinds of rows below
    std::string Label; // what the span or mark shows
    uint64_t StartUs = 0, EndUs = 0; // a mark has StartUs == EndUs
    size_t Order = 0;                // the event's place in the boot's trace
  };
  unsigned Number = 0;
  uint64_t EndUs = 0;
  std::string End; // "completed", "reset", "halted", "dead loop", "image fault"
  std::string EndDetail; // the halt code, the fault
  std::vector<Span> Phases;
  std::vector<Span> Activities; // in time order
};

// The rows activities go in, in the order a chart shows them.
extern const char *const kStoryRows[];
extern const size_t kStoryRowCount;

std::vector<BootStory> StoriesOf(const BootRun &Run);

} // namespace boardsim
