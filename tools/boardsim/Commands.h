// The boardsim commands and their exit codes.
#pragma once

#include "Boot.h"

#include <string>
#include <vector>

namespace boardsim {

class Insight;

enum ExitCode : int {
  kExitOk = 0,          // the boot completed; every expectation held; the runs are the same
  kExitBadInput = 1,    // a bad board file (or image)
  kExitUsage = 2,       // a bad command line
  kExitMismatch = 3,    // an expectation failed; the runs differ
  kExitHalted = 4,      // the last boot halted with a fatal code
  kExitAllReset = 5,    // every boot ended in a reset, up to maxBoots
  kExitDeadLoop = 6,    // the last boot parked the processor in a dead loop
  kExitImageFault = 7,  // the last boot ended with an image fault (images only)
};

// The exit codes a command can end with, for its --help.
enum class Command { Boot, Check, Diff, Plot, List, Import, Print, Compare };
std::string ExitCodeHelp(Command Which);

struct OutputOptions {
  bool Json = false;
  int Verbose = 0;         // -v: details; -vv: each access of a run of repeats too
  bool IgnoreTime = false; // diff: compare without the time column
  std::string Colour = "auto"; // "auto", "always" or "never"
  std::string Junit;            // check: where to write the JUnit XML report
  // check: compare each board's log with its snapshot (Snapshot.h), or
  // write the snapshots anew.
  enum class Snapshots { Off, Compare, Update } Snapshot = Snapshots::Off;
  // What watches the boots (profile, coverage, timeline), when asked for.
  Insight *See = nullptr;
};

// One side of a comparison: a board, how to boot it, and the name the diff
// gives that side (two boards, or one board booted two ways).
struct RunSide {
  BoardSource Board;
  BootOptions Boot;
  std::string Label;
};

// The board files of a directory (*.json), sorted by name. Empty when the
// directory cannot be read.
std::vector<std::string> BoardFilesIn(const std::string &Directory);

int RunBoard(const BoardSource &Board, const OutputOptions &Output, const BootOptions &Way);
// Shard K of Shards: only the Kth (1 to Shards) of every Shards boards found.
int CheckBoards(const std::vector<std::string> &Paths, const OutputOptions &Output, const BootOptions &Way,
                unsigned Shard = 1, unsigned Shards = 1);
// check when the images cannot be read: the reports (--junit, --json) still
// go out, with the image as one bad input that says why.
int CheckBadImage(const std::string &Image, const std::string &Why, const OutputOptions &Output);
int DiffRuns(const RunSide &First, const RunSide &Second, const OutputOptions &Output);
// Directory empty: boards/ when there is one, else the built-in board alone.
int ListBoards(const std::string &Directory);
// Writes the board file for a machine's PCI configuration: Source is a sysfs
// devices directory, a file of `lspci -xxxx` output, or "-" for that output
// on standard input. Notes on what the board cannot represent go to stderr.
int ImportPci(const std::string &Source);

// Writes the boot chart of a board (BootChart.h) to Output.
int PlotBoard(const BoardSource &Board, const std::string &Output, const BootOptions &Way, Insight &See);

} // namespace boardsim
