// How a trace of the host build and a trace of the images are compared. The
// two ways of running the firmware must give the same events in the same
// order at the same virtual times with the same values; two things differ by
// nature, and each is reconciled by one rule:
//
//  1. Addresses outside board RAM. The firmware's own code, data and stack,
//     and the board's interface records, lie in host memory in one way and
//     in guest memory in the other. An address field that points outside
//     board RAM reads as kOutsideBoardRam; addresses in board RAM (pool, the
//     HOB list, BAR memory, shared buffers) stay as they are and must match.
//  2. Pointer width. The PEI module is 64-bit host code in one way and an
//     IA-32 image in the other, so a PEI pool allocation that holds pointers
//     is twice as large in one as in the other. PEI pool sizes are counted in
//     the module's pointer-sized words (when they divide).
#pragma once

#include "sim/Runner.h"
#include "sim/Trace.h"

#include <string>
#include <vector>

namespace sim {

class Board;

constexpr uint64_t kOutsideBoardRam = ~0ull;

// The event with both rules applied, for a trace of board B.
Event Reconciled(const Event &E, const Board &B);
// The event with the first rule alone: what the log and the JSON trace
// show, so that no host address (which moves from run to run) ever appears
// in them and installed interfaces read the same both ways.
Event WithStableAddresses(const Event &E, const Board &B);
std::vector<Event> ReconciledTrace(const Board &B);

// Whether two events are the same in every field.
bool SameEvent(const Event &A, const Event &B);

// One way's run of a board: how each boot ended and its reconciled trace.
struct ComparedRun {
  std::vector<BootRecord> Boots;
  std::vector<std::vector<Event>> Traces;
};

// Where the host run and the image run of one board part, for a report: the
// boot and event, the few events before it and each side's event there, or
// how a boot ends differently; empty when the runs are the same.
std::string FirstDifference(const ComparedRun &Host, const ComparedRun &Image);

} // namespace sim
