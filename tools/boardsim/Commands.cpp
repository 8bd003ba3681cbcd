// run, check, diff and list.
#include "Commands.h"
#include "Log.h"
#include "TextDiff.h"

#include "sim/Expect.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace boardsim {

const char kExitCodeHelp[] = "Exit codes:\n"
                             "  0  the boot completed; every expectation held (check); the runs are the same (diff)\n"
                             "  1  a bad board file (or image), or a missing file or directory\n"
                             "  2  a bad command line\n"
                             "  3  an expectation failed (check); the runs differ (diff)\n"
                             "  4  the last boot halted with a fatal code\n"
                             "  5  every boot ended in a reset, up to maxBoots\n"
                             "  6  the last boot parked the processor in a dead loop (it hangs; there is no fatal code)\n"
                             "  7  the last boot ended with an image fault: the image touched memory it has not,\n"
                             "     broke its calling convention or hung (--image only; the log says where)\n";

namespace {

namespace fs = std::filesystem;

// The board files of a directory (*.json), sorted by name. Empty when the
// directory cannot be read.
std::vector<std::string> BoardFilesIn(const std::string &Directory) {
  std::vector<std::string> Files;
  std::error_code Error;
  for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error)) {
    if (It->path().extension() == ".json" && It->is_regular_file(Error)) {
      Files.push_back(It->path().string());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

bool IsDirectory(const std::string &Path) {
  std::error_code Error;
  return fs::is_directory(Path, Error);
}

// Boots a board for a command. A board that boots nothing (maxBoots 0) has
// no log to print or check: it is refused like any other bad board file.
BootRun Boot(const BoardSource &Board, const BootOptions &Options) {
  BootRun Run = BootBoard(Board.Description, Options);
  if (Run.Boots.empty()) {
    throw sim::DescriptionError(Board.Label, "$.maxBoots", "at least one boot");
  }
  return Run;
}

// What check holds a board to when its file has no expectations: the boot
// completes.
sim::Expectations BootCompletes() {
  sim::Expectations E;
  E.Boots.emplace_back();
  E.Boots.back().End = sim::BootRecord::End::Completed;
  return E;
}

// How the last boot ended, as an exit code.
int ExitCodeOf(const BootRun &Run) {
  switch (Run.Boots.back().How) {
  case sim::BootRecord::End::Completed: return kExitOk;
  case sim::BootRecord::End::Halted: return kExitHalted;
  case sim::BootRecord::End::Reset: return kExitAllReset;
  case sim::BootRecord::End::DeadLoop: return kExitDeadLoop;
  case sim::BootRecord::End::Fault: return kExitImageFault;
  }
  return kExitOk;
}

} // namespace

int RunBoard(const BoardSource &Board, const OutputOptions &Output, const BootOptions &Way) {
  BootRun Run = Boot(Board, Way);
  if (Output.Json) {
    std::cout << TraceJson(Board, Run, Output.Verbose > 0).dump(2) << "\n";
  } else {
    LogOptions Options;
    Options.Verbose = Output.Verbose > 0;
    Options.EachAccess = Output.Verbose > 1;
    PrintLog(std::cout, ReadableLog(Board, Run, Options), UseColour(Output.Colour, STDOUT_FILENO));
  }
  return ExitCodeOf(Run);
}

int CheckBoards(const std::vector<std::string> &Paths, const OutputOptions &Output, const BootOptions &Way) {
  bool Colour = UseColour(Output.Colour, STDOUT_FILENO);
  unsigned Passed = 0, Failed = 0;
  bool BadInput = false;
  auto Bad = [&](const std::string &Label, const std::string &Why) {
    std::cout << Paint(LogLine::Style::Bad, "BAD  ", Colour) << Label << "\n     " << Why << "\n";
    Failed++;
    BadInput = true;
  };
  std::vector<std::string> Files;
  for (const std::string &Path : Paths) {
    if (!IsDirectory(Path)) {
      Files.push_back(Path);
      continue;
    }
    std::vector<std::string> InDirectory = BoardFilesIn(Path);
    if (InDirectory.empty()) {
      Bad(Path, "no board files (*.json) in this directory");
    }
    Files.insert(Files.end(), InDirectory.begin(), InDirectory.end());
  }
  for (const std::string &File : Files) {
    BoardSource Board;
    BootRun Run;
    try {
      Board = LoadBoard(File);
      Run = Boot(Board, Way);
    } catch (const sim::DescriptionError &Error) {
      Bad(File, "at " + Error.Path + ": expected " + Error.Expected);
      continue;
    }
    std::optional<sim::Expectations> Expect = sim::ExpectationsOf(Board.Description);
    std::vector<sim::ExpectFailure> Failures =
        sim::CheckExpectations(Expect ? *Expect : BootCompletes(), Run.Boots, Run.Boards);
    if (Failures.empty()) {
      std::cout << Paint(LogLine::Style::Good, "PASS ", Colour) << File
                << (Expect ? "" : " (no expectations: the boot completed)") << "\n";
      Passed++;
      continue;
    }
    std::cout << Paint(LogLine::Style::Bad, "FAIL ", Colour) << File << "\n";
    for (const sim::ExpectFailure &F : Failures) {
      std::string Where = F.Boot == 0 ? F.What : "boot " + std::to_string(F.Boot) + ": " + F.What;
      std::cout << "     " << Where << "\n       expected " << F.Expected << "\n       seen     " << F.Seen << "\n";
    }
    Failed++;
  }
  std::cout << Passed << " passed, " << Failed << " failed\n";
  return BadInput ? kExitBadInput : Failed != 0 ? kExitMismatch : kExitOk;
}

int DiffRuns(const RunSide &First, const RunSide &Second, const OutputOptions &Output) {
  LogOptions Comparable;
  Comparable.Verbose = Output.Verbose > 0;
  Comparable.EachAccess = Output.Verbose > 1;
  Comparable.NoTime = Output.IgnoreTime;
  Comparable.Comparable = true;
  std::vector<std::string> Old = PlainLines(ReadableLog(First.Board, Boot(First.Board, First.Boot), Comparable));
  std::vector<std::string> New = PlainLines(ReadableLog(Second.Board, Boot(Second.Board, Second.Boot), Comparable));
  std::vector<std::string> Diff = UnifiedDiff(Old, New, First.Label, Second.Label);
  bool Colour = UseColour(Output.Colour, STDOUT_FILENO);
  for (const std::string &Line : Diff) {
    LogLine::Style Kind = LogLine::Style::Event;
    if (Line.rfind("---", 0) == 0 || Line.rfind("+++", 0) == 0) {
      Kind = LogLine::Style::Title;
    } else if (Line[0] == '@') {
      Kind = LogLine::Style::Boot;
    } else if (Line[0] == '-') {
      Kind = LogLine::Style::Bad;
    } else if (Line[0] == '+') {
      Kind = LogLine::Style::Good;
    }
    std::cout << Paint(Kind, Line, Colour) << "\n";
  }
  return Diff.empty() ? kExitOk : kExitMismatch;
}

int ListBoards(const std::string &Directory) {
  struct Row {
    std::string Label, Text;
  };
  BoardSource BuiltIn = BuiltInBoard();
  std::vector<Row> Rows = {{"(built-in) " + BuiltIn.Description.Name, BuiltIn.Description.Summary}};
  bool BadInput = false;
  if (!IsDirectory(Directory)) {
    std::cerr << "boardsim: no directory " << Directory << "\n";
    BadInput = true;
  }
  for (const std::string &File : IsDirectory(Directory) ? BoardFilesIn(Directory) : std::vector<std::string>{}) {
    try {
      Rows.push_back({File, LoadBoard(File).Description.Summary});
    } catch (const sim::DescriptionError &Error) {
      Rows.push_back({File, "(bad board file: at " + Error.Path + ": expected " + Error.Expected + ")"});
      BadInput = true;
    }
  }
  size_t Width = 0;
  for (const Row &R : Rows) {
    Width = std::max(Width, R.Label.size());
  }
  for (const Row &R : Rows) {
    std::cout << R.Label << std::string(Width - R.Label.size() + 2, ' ') << (R.Text.empty() ? "(no summary)" : R.Text)
              << "\n";
  }
  return BadInput ? kExitBadInput : kExitOk;
}

} // namespace boardsim
