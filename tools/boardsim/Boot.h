// The one place where boardsim boots a board: every command (run, check,
// diff) goes through BootBoard, so that another way of running the firmware
// plugs in here and every command gains it.
#pragma once

#include "sim/Description.h"
#include "sim/Runner.h"

#include <memory>
#include <string>
#include <vector>

namespace boardsim {

// A board file read (or the built-in board), with the name to show for it.
struct BoardSource {
  std::string Label; // the file as given, or "(built-in default board)"
  sim::BoardDescription Description;
};

extern const char kBuiltInLabel[];

// Reads a board file; throws sim::DescriptionError for a bad one.
BoardSource LoadBoard(const std::string &File);
BoardSource BuiltInBoard();

// How to boot. Today there is one way: the firmware compiled for the host,
// calling the virtual board through the host seam.
struct BootOptions {};

// The boots of one run and the board each ran on (its trace, tokens, CMOS).
struct BootRun {
  std::vector<sim::BootRecord> Boots;
  std::vector<const sim::Board *> Boards; // one per boot, kept alive by Owner
  std::shared_ptr<const void> Owner;
};

BootRun BootBoard(const sim::BoardDescription &D, const BootOptions &Options);

} // namespace boardsim
