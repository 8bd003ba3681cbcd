// `boardsim compare`: what a change of the firmware does differently, board
// by board. Every board is booted with a base build of the images and with a
// new one; a board whose log (the comparable log a snapshot holds) differs is
// changed. For a changed board the report gives the first differing line and
// its event, a bounded unified diff of the two logs, where the difference
// starts in the code of each build (the instruction that made the event, its
// function and source line, and the calls that led there, from the debug
// twins' line tables and the linker maps), and the change in instructions
// executed per function (the profile). After the boards, the change in image
// size per subsystem (the size reports built beside the images).
#pragma once

#include "Boot.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct CompareOptions {
  // The images of each build; an empty name is the image that ships.
  std::string BasePei, BaseDxe, NewPei, NewDxe;
  size_t DiffLines = 40;    // the unified diff of a changed board, at most this many lines
  size_t MostFunctions = 10; // the functions whose instruction counts changed most, per board
};

// A place in an image's code, or the board itself (InImage false: a heading,
// a note, an event of the platform's own steps).
struct CodePlace {
  bool InImage = false;
  std::string Image; // "PEI" or "DXE"
  uint64_t Rva = 0;
  std::string Instruction, Bytes; // "out dx, al", "EE"
  std::string Function;           // from the line tables, else the linker map ("Function+0x12")
  std::string File;               // the source file, from the source tree's top ("dxe/core/LateInit.cpp")
  uint32_t Line = 0;              // 0 when no line table names it
  // The calls that led there, innermost first: each caller's call site.
  struct Call {
    uint64_t Rva = 0;
    std::string Function, File;
    uint32_t Line = 0;
  };
  std::vector<Call> CalledFrom;
};

struct BoardComparison {
  std::string Board; // the file
  enum class Result { Same, Changed, Bad } How = Result::Same;
  std::string Note; // a bad board file: why
  // A changed board: the first differing line (from 1), its boot and event
  // (in the new build's log), the two lines, where each build made it.
  size_t Line = 0;
  unsigned Boot = 0;
  size_t Event = 0;
  std::string BaseLine, NewLine;
  CodePlace BasePlace, NewPlace;
  std::vector<std::string> Diff; // the unified diff, at most DiffLines lines
  size_t DiffLeftOut = 0;        // the lines of it past those
  // Instructions executed, in all and per function (the function's own).
  uint64_t BaseInstructions = 0, NewInstructions = 0;
  struct FunctionCost {
    std::string Image, Function;
    uint64_t Base = 0, New = 0;
  };
  std::vector<FunctionCost> Functions; // the largest changes first, at most MostFunctions
  size_t FunctionsLeftOut = 0;
};

// One row of the size change: a subsystem of an image, or the image's whole
// file (Subsystem "(file)").
struct SizeChange {
  std::string Image, Subsystem;
  uint64_t Base = 0, New = 0;
};

struct Comparison {
  std::string BasePei, BaseDxe, NewPei, NewDxe;
  std::vector<BoardComparison> Boards;
  std::vector<SizeChange> Sizes;      // the rows that changed, and each image's file
  std::vector<std::string> SizeNotes; // an image without a size report beside it
  bool Changed() const;
  bool Bad() const;
};

// Boots the boards of Paths (board files, or directories whose *.json files
// are taken in name order) with both builds. Throws emu::BadImage for an
// image that cannot run.
Comparison CompareBuilds(const std::vector<std::string> &Paths, const CompareOptions &Options);

std::string CompareText(const Comparison &C);
std::string CompareMarkdown(const Comparison &C);
nlohmann::json CompareJson(const Comparison &C);

// A source file's path from the source tree's top: the part from its last
// firmware folder on (dxe, pei, arch, include), so that two checkouts in
// different places name a file alike.
std::string SourceName(const std::string &Path);

} // namespace boardsim
