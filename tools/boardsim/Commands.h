// The boardsim commands and their exit codes.
#pragma once

#include "Boot.h"

#include <string>
#include <vector>

namespace boardsim {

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

extern const char kExitCodeHelp[];

struct OutputOptions {
  bool Json = false;
  int Verbose = 0;         // -v: details; -vv: each access of a run of repeats too
  bool IgnoreTime = false; // diff: compare without the time column
  std::string Colour = "auto"; // "auto", "always" or "never"
};

// One side of a comparison: a board, how to boot it, and the name the diff
// gives that side (two boards, or one board booted two ways).
struct RunSide {
  BoardSource Board;
  BootOptions Boot;
  std::string Label;
};

int RunBoard(const BoardSource &Board, const OutputOptions &Output, const BootOptions &Way);
int CheckBoards(const std::vector<std::string> &Paths, const OutputOptions &Output, const BootOptions &Way);
int DiffRuns(const RunSide &First, const RunSide &Second, const OutputOptions &Output);
int ListBoards(const std::string &Directory);

} // namespace boardsim
