// The boot chart: a run drawn as an SVG picture, the way `systemd-analyze
// plot` draws a Linux boot. Each boot of a reset loop is a band under the one
// before; in a band time runs across, with one row for the phases and one per
// kind of activity (BMC attempts, stalls, debug output, S3, post codes), post
// codes and other single events as marks, and the end of the boot in colour.
//
// Most of a boot takes no virtual time, and a stall takes a hundred
// milliseconds: on a plain time axis the stalls would squeeze everything else
// into a line. So the axis runs on two scales: events at the same time stand
// a small step apart in trace order, and time that passes takes room on a log
// scale, marked with its length and the time it reaches.
#pragma once

#include "Boot.h"
#include "InstructionClock.h"

#include <string>

namespace boardsim {

std::string BootChartSvg(const BoardSource &Board, const BootRun &Run, const std::vector<BootClock> &Clocks,
                        unsigned Mips);

} // namespace boardsim
