// The boots as Chrome trace-event JSON (docs/trace-format.md), which Perfetto
// and chrome://tracing open: each boot a process, its phases and activities
// as slices, every event of the trace as an instant with its fields, virtual
// microseconds as time. The boots of a reset loop follow one another.
#pragma once

#include "Boot.h"

#include <nlohmann/json.hpp>

namespace boardsim {

// Adds the boots of Run to Events; Processes counts the boots added so far
// (each boot's process id is the next number).
void AppendTimeline(nlohmann::json &Events, unsigned &Processes, const BoardSource &Board, const BootRun &Run);
// The file: {"traceEvents": Events, ...}.
nlohmann::json TimelineJson(const nlohmann::json &Events);

} // namespace boardsim
