// The boot chart: a run drawn as an SVG picture, the way `systemd-analyze
// plot` draws a Linux boot. Each boot of a reset loop is a band under the one
// before; in a band time runs across, with a row for the phases and one per
// kind of work the boot did (BootStory.h: the PCI scan, Setup items, tokens,
// MAC lists, BMC attempts, stalls, waits, long polls, debug output, S3, post
// codes, the reset or halt and its cause), and the end of the boot in colour.
//
// Time is the boot's clock (InstructionClock.h): with the images, the work
// between the waits takes room. One scale serves every row, so the same
// length of time is as wide on each; a stretch in which nothing starts or
// ends for longer than a cut-off is cut short and marked with the time it
// reaches, and the axis wraps into lines that a browser shows whole.
#pragma once

#include "Boot.h"
#include "InstructionClock.h"

#include <string>

namespace boardsim {

std::string BootChartSvg(const BoardSource &Board, const BootRun &Run, const std::vector<BootClock> &Clocks,
                        unsigned Mips);

} // namespace boardsim
