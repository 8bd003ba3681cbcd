// A board's snapshot: its whole boot log as check stores it beside the board
// file (DIR/snapshots/NAME.log for DIR/NAME.json), so that a change of what
// the firmware does shows as a change of that file in review. The log is the
// quiet one (one line per event with its virtual time, as `boardsim run`
// prints it) in its comparable form, so that the firmware compiled in and
// the images give the same bytes and one file serves both ways.
#pragma once

#include "Log.h"

#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// The lines a snapshot holds for a run: the log, each line with the event it
// shows.
std::vector<LogLine> SnapshotLog(const BoardSource &Board, const BootRun &Run);
std::string SnapshotText(const std::vector<LogLine> &Lines);

// Where the snapshot of a board file lies; empty for standard input.
std::string SnapshotPathOf(const std::string &BoardFile);

// The snapshots of a directory's snapshots/ folder (*.log) that no board
// file of the directory has, sorted by name.
std::vector<std::string> SnapshotsWithoutBoards(const std::string &Directory);

// Where a log first parts from a stored one: its line (from 1), the boot and
// the number of the event the log's line shows (from 1 in each boot; 0 when
// the line shows no event, such as a heading or a boot's summary), and the
// two lines, or "(the snapshot ends)" and "(the log ends)" past either end.
struct LogDifference {
  size_t Line = 0;
  unsigned Boot = 0;
  size_t Event = 0;
  std::string Stored, Seen;
};
std::optional<LogDifference> FirstDifference(const std::vector<std::string> &Stored, const std::vector<LogLine> &Log);

// The boot and event number (as above) of each line of a log.
struct LinePlace {
  unsigned Boot = 0;
  size_t Event = 0;
};
std::vector<LinePlace> PlacesOf(const std::vector<LogLine> &Log);

// The lines of a text (a last line without its line feed counts too).
std::vector<std::string> SplitLines(const std::string &Text);

} // namespace boardsim
