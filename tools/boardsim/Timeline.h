// The boots as Chrome trace-event JSON (docs/trace-format.md), which Perfetto
// and chrome://tracing open. Each boot is a process: its phases and
// activities as slices; with the images, every call of each image as nested
// slices on its processor's track (InstructionClock.h); every event of the
// trace as an instant on the track of its subsystem (PCI configuration,
// Setup items, tokens, MAC lists, S3, debug channels, post codes, resets and
// halts, ...); the port and device-memory accesses as counters. Times are on
// the boot's clock (virtual time, plus the images' instructions when they
// ran); the boots of a reset loop follow one another.
#pragma once

#include "Boot.h"
#include "InstructionClock.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace boardsim {

// Adds the boots of Run, on the clocks given for them, to Events; Processes
// counts the boots added so far (each boot's process id is the next number).
void AppendTimeline(nlohmann::json &Events, unsigned &Processes, const BoardSource &Board, const BootRun &Run,
                    const std::vector<BootClock> &Clocks);
// The file: {"traceEvents": Events, ...}, one event a line; Mips is the
// instruction clock's rate, 0 for virtual time only.
std::string TimelineJson(const nlohmann::json &Events, unsigned Mips);

// The track of the timeline an event of the trace goes on.
const char *TrackOf(const sim::Event &E);

} // namespace boardsim
