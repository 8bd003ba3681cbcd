// The one place where boardsim boots a board: every command (run, check,
// diff) goes through BootBoard, so that another way of running the firmware
// plugs in here and every command gains it.
#pragma once

#include "emu/GdbStub.h"
#include "emu/ImageFirmware.h"
#include "sim/Description.h"
#include "sim/Runner.h"

#include <functional>
#include <istream>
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
// A board file; "-" reads it from standard input.
BoardSource LoadBoard(const std::string &File);
// A stream (standard input, a file), read until its end or until more than
// Limit bytes are in.
std::string ReadStream(std::istream &In, size_t Limit);
BoardSource BuiltInBoard();

// How to boot: the firmware compiled into boardsim (the host way), or the
// image files under the CPU emulator when Images is set.
struct BootOptions {
  std::shared_ptr<const emu::ImageSet> Images;
  // A debugger's stub watching one processor of the images (--gdb).
  std::shared_ptr<emu::GdbStub> Gdb;
  // Called before each boot of the board from its start under the stub
  // (going back boots it again): what watched the abandoned boot starts over.
  std::function<void()> Restarted;
};

// Reads the images the command line names; throws emu::BadImage. Gdb, when
// given, debugs one of the processors; Watcher hears every instruction and
// call of the images.
BootOptions ImageBoot(const std::string &PeiImage, const std::string &DxeImage,
                      std::shared_ptr<emu::GdbStub> Gdb = nullptr, emu::ExecutionObserver *Watcher = nullptr);

// The boots of one run and the board each ran on (its trace, tokens, CMOS).
struct BootRun {
  std::vector<sim::BootRecord> Boots;
  std::vector<const sim::Board *> Boards; // one per boot, kept alive by Owner
  std::shared_ptr<const void> Owner;
};

BootRun BootBoard(const sim::BoardDescription &D, const BootOptions &Options);

} // namespace boardsim
