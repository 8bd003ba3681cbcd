// run, check, diff and list.
#include "Commands.h"
#include "BootChart.h"
#include "CheckReport.h"
#include "Insight.h"
#include "Log.h"
#include "Snapshot.h"
#include "TextDiff.h"

#include "sim/Expect.h"
#include "sim/PciImport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

namespace boardsim {

// Only the boot command's list is built from a table; every other case is one literal. The final
// return covers a value outside the listed cases.
std::string ExitCodeHelp(Command Which) {
  // Each command lists the codes it can end with.
  static const char *const kBoot[] = {
      "  0  the boot completed\n",
      "  1  a bad board file or image, or a file that cannot be read\n",
      "  2  a bad command line\n",
      "  4  the last boot halted with a fatal code\n",
      "  5  every boot ended in a reset, up to maxBoots\n",
      "  6  the last boot parked the processor in a dead loop (it hangs; there is no fatal code)\n",
      ("  7  the last boot ended with an image fault: the image touched memory it has not,\n"
       "     broke its calling convention or hung (--image only; the log says where)\n"),
  };
  std::string Text = "Exit codes:\n";
  switch (Which) {
  case Command::Boot:
    for (const char *Line : kBoot) {
      Text += Line;
    }
    return Text;
  case Command::Check:
    return Text + "  0  every board passed\n"
                  "  1  a bad board file or image, or a missing file or directory (the other boards are still "
                  "checked)\n  2  a bad command line\n  3  an expectation failed, or a log differs from its snapshot (--snapshots)\n";
  case Command::Diff:
    return Text + "  0  the two runs are the same\n  1  a bad board file or image\n  2  a bad command line\n"
                  "  3  the runs differ\n";
  case Command::Plot:
    return Text + "  0  the chart was written\n  1  a bad board file or image, or a file that cannot be written\n"
                  "  2  a bad command line\n";
  case Command::List:
    return Text + "  0  every board file was read\n  1  a bad board file, or a directory that cannot be read\n"
                  "  2  a bad command line\n";
  case Command::Import:
    return Text + "  0  the board file was written\n  1  the capture cannot be read\n  2  a bad command line\n";
  case Command::Print:
    return Text + "  0  printed\n  2  a bad command line\n";
  case Command::Compare:
    return Text + "  0  every board boots the same with both builds\n"
                  "  1  a bad board file or image, or a missing file or directory (the other boards are still "
                  "compared)\n  2  a bad command line\n  3  a board's log changed\n";
  }
  return Text;
}

namespace fs = std::filesystem;

// The board files of a directory (*.json), sorted by name. Empty when the
// directory cannot be read. An entry named *.json that is not a file (a
// directory) is listed too, so that reading it says what it is rather than
// leaving it out unsaid.
std::vector<std::string> BoardFilesIn(const std::string &Directory) {
  std::vector<std::string> Files;
  std::error_code Error;
  // With the error_code overloads, a directory that cannot be opened, or an error partway through,
  // ends the loop without throwing and leaves an empty or partial list.
  for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error)) {
    if (It->path().extension() == ".json") {
      Files.push_back(It->path().string());
    }
  }
  // Sorting fixes the check order and the shard of each file, whatever order the file system lists
  // them in.
  std::sort(Files.begin(), Files.end());
  return Files;
}

namespace {

bool IsDirectory(const std::string &Path) {
  std::error_code Error;
  // Gives false rather than throwing for a path that is missing or cannot be read.
  return fs::is_directory(Path, Error);
}

// Boots a board for a command. A board that boots nothing (maxBoots 0) has
// no log to print or check: it is refused like any other bad board file.
BootRun Boot(const BoardSource &Board, const BootOptions &Options) {
  // Every caller can rely on Boots being non-empty; EndingOf and ExitCodeOf read Run.Boots.back()
  // without checking.
  BootRun Run = BootBoard(Board.Description, Options);
  if (Run.Boots.empty()) {
    throw sim::DescriptionError(Board.Label, "$.maxBoots", "at least one boot");
  }
  return Run;
}

// What check holds a board to when its file has no expectations: the boot
// completes.
sim::Expectations BootCompletes() {
  // A single expected boot whose end is Completed.
  sim::Expectations E;
  E.Boots.emplace_back();
  E.Boots.back().End = sim::BootRecord::End::Completed;
  return E;
}

// How a run ended, for the check's report: the last boot, with its halt code
// or its image fault.
CheckResult::Ending EndingOf(const BootRun &Run, const BootOptions &Way) {
  const sim::BootRecord &Last = Run.Boots.back();
  CheckResult::Ending E;
  E.Boot = Last.Number;
  E.How = sim::EndName(Last.How);
  if (Last.Halt) {
    E.HaltCode = Last.Halt->Code;
  }
  // The address is kept only when the board recorded where it parked, and it gets a function name
  // only with images.
  if (Last.How == sim::BootRecord::End::DeadLoop && Run.Boards.back()->DeadLoopAt) {
    E.Address = *Run.Boards.back()->DeadLoopAt;
    E.Function = Way.Images ? Way.Images->Describe(E.Address) : "";
  }
  if (Last.How == sim::BootRecord::End::Fault) {
    // The last ImageFault event describes the fault: A is the instruction's address and B the data
    // address.
    std::vector<sim::Event> Faults = Run.Boards.back()->Log.Of(sim::EventKind::ImageFault);
    if (!Faults.empty()) {
      E.Fault = Faults.back().Text;
      E.Address = Faults.back().A;
      E.DataAddress = Faults.back().B;
      E.Function = Way.Images ? Way.Images->Describe(E.Address) : "";
    }
  }
  return E;
}

// Compares a board's log with its snapshot, or writes the snapshot, and adds
// what it found to the board's result: a log that parts from its snapshot or
// a board without one fails.
void CheckSnapshot(const std::string &File, const BoardSource &Board, const BootRun &Run,
                   OutputOptions::Snapshots Mode, CheckResult &R) {
  auto Fail = [&](unsigned Boot, const std::string &What, const std::string &Expected, const std::string &Seen) {
    R.Failures.push_back({Boot, What, Expected, Seen});
    R.How = CheckResult::Outcome::Failed;
  };
  std::string Path = SnapshotPathOf(File);
  // An empty path means the board came from standard input, which has no place for a snapshot
  // beside it.
  if (Path.empty()) {
    Fail(0, "snapshot", "a board file, with its snapshot beside it", "a board read from standard input");
    return;
  }
  std::vector<LogLine> Log = SnapshotLog(Board, Run);
  std::string Text = SnapshotText(Log);
  // Far above any board's log: a larger file is no snapshot of one.
  constexpr size_t kMaxSnapshotBytes = 64u << 20;
  std::ifstream In(Path, std::ios::binary);
  std::optional<std::string> Stored;
  // A snapshot that is missing or cannot be read leaves Stored empty: Update writes it, and
  // Compare fails the board.
  if (In) {
    Stored = ReadStream(In, kMaxSnapshotBytes);
  }
  if (Mode == OutputOptions::Snapshots::Update) {
    // Update rewrites only a snapshot whose text changed, so unchanged snapshots keep their files
    // and add no note.
    if (Stored == Text) {
      return;
    }
    std::error_code Error;
    // The error is ignored here; if the directory is still missing, WriteOutputFile throws when it
    // writes.
    fs::create_directories(fs::path(Path).parent_path(), Error);
    WriteOutputFile(Path, Text);
    R.Note += std::string(R.Note.empty() ? "" : "; ") + (Stored ? "snapshot updated" : "snapshot written");
    return;
  }
  if (!Stored) {
    Fail(0, "snapshot " + Path, "the board's snapshot", "no snapshot (check --update-snapshots writes it)");
    return;
  }
  // Only the first differing line is reported, named by its line in the snapshot and, when it has
  // one, its event number.
  if (std::optional<LogDifference> D = FirstDifference(SplitLines(*Stored), Log)) {
    std::string Where = "snapshot " + Path + ", line " + std::to_string(D->Line);
    if (D->Event != 0) {
      Where += " (event " + std::to_string(D->Event) + ")";
    }
    Fail(D->Boot, Where, D->Stored, D->Seen);
  }
}

// How the last boot ended, as an exit code.
int ExitCodeOf(const BootRun &Run) {
  // The final return covers a value outside the listed cases.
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

// Writes a check's JUnit report when one is asked for, prints the JSON or the
// closing line, and gives the exit code.
int CheckReports(const std::string &Suite, const std::vector<CheckResult> &Results, const OutputOptions &Output);

// Insight observes the run before either output. Verbose level 1 gives the verbose log, and level
// 2 also lists each access.
int RunBoard(const BoardSource &Board, const OutputOptions &Output, const BootOptions &Way) {
  BootRun Run = Boot(Board, Way);
  if (Output.See != nullptr) {
    Output.See->Observe(Board, Run);
  }
  if (Output.Json) {
    nlohmann::json Trace = TraceJson(Board, Run, Output.Verbose > 0);
    if (Output.See != nullptr) {
      Output.See->AddProfile(Trace);
    }
    std::cout << Trace.dump(2) << "\n";
  } else {
    LogOptions Options;
    Options.Verbose = Output.Verbose > 0;
    Options.EachAccess = Output.Verbose > 1;
    PrintLog(std::cout, ReadableLog(Board, Run, Options), UseColour(Output.Colour, STDOUT_FILENO));
    if (Output.See != nullptr) {
      Output.See->PrintProfile(std::cout);
    }
  }
  return ExitCodeOf(Run);
}

// Directories are first expanded into their board files; then each file in this shard is loaded,
// booted, checked against its expectations (or against completing) and its snapshot, and reported.
int CheckBoards(const std::vector<std::string> &Paths, const OutputOptions &Output, const BootOptions &Way,
                unsigned Shard, unsigned Shards) {
  bool Colour = UseColour(Output.Colour, STDOUT_FILENO);
  std::vector<CheckResult> Results;
  // Each result is printed as the board is done with, unless the whole
  // result goes out as JSON at the end.
  auto Report = [&](CheckResult R) {
    if (Output.Json) {
      // printed with the others at the end
    } else if (R.How == CheckResult::Outcome::Bad) {
      std::cout << Paint(LogLine::Style::Bad, "BAD  ", Colour) << R.Board << "\n     " << R.Note << "\n";
    } else if (R.How == CheckResult::Outcome::Passed) {
      std::cout << Paint(LogLine::Style::Good, "PASS ", Colour) << R.Board << (R.Note.empty() ? "" : " (" + R.Note + ")")
                << "\n";
    } else {
      std::cout << Paint(LogLine::Style::Bad, "FAIL ", Colour) << R.Board << (R.Note.empty() ? "" : " (" + R.Note + ")")
                << "\n";
      if (R.Ended) {
        std::cout << "     " << EndingText(*R.Ended) << "\n";
      }
      for (const CheckResult::Failure &F : R.Failures) {
        std::string Where = F.Boot == 0 ? F.What : "boot " + std::to_string(F.Boot) + ": " + F.What;
        std::cout << "     " << Where << "\n       expected " << F.Expected << "\n       seen     " << F.Seen << "\n";
      }
    }
    Results.push_back(std::move(R));
  };
  std::vector<std::string> Files;
  for (const std::string &Path : Paths) {
    if (!IsDirectory(Path)) {
      Files.push_back(Path);
      continue;
    }
    std::vector<std::string> InDirectory = BoardFilesIn(Path);
    if (InDirectory.empty()) {
      // An empty directory, or one that cannot be read, is a Bad result, which makes the exit code
      // bad input; the other paths are still checked.
      Report({CheckResult::Outcome::Bad, Path, "no board files (*.json) in this directory", {}});
    }
    Files.insert(Files.end(), InDirectory.begin(), InDirectory.end());
    // A snapshot left behind by a board renamed or removed fails, once
    // among shards, so that the suite's snapshots stay the suite's.
    if (Output.Snapshot == OutputOptions::Snapshots::Compare && Shard == 1) {
      for (const std::string &Stale : SnapshotsWithoutBoards(Path)) {
        Report({CheckResult::Outcome::Failed, Stale, "a snapshot without a board", {{0, "snapshot", "the board file "
                + (fs::path(Path) / fs::path(Stale).stem()).string() + ".json", "none: remove the snapshot"}}});
      }
    }
  }
  // Shard counts from 1: file Index belongs to shard Index % Shards + 1. With 5 files and 2
  // shards, shard 1 takes 0, 2 and 4 and shard 2 takes 1 and 3. Every shard must be given the same
  // paths in the same order.
  for (size_t Index = 0; Index < Files.size(); Index++) {
    const std::string &File = Files[Index];
    if (Index % Shards != Shard - 1) {
      continue;
    }
    BoardSource Board;
    BootRun Run;
    try {
      Board = LoadBoard(File);
      Run = Boot(Board, Way);
    } catch (const sim::DescriptionError &Error) {
      Report({CheckResult::Outcome::Bad, File, "at " + Error.Path + ": expected " + Error.Expected, {}});
      continue;
    }
    std::optional<sim::Expectations> Expect = sim::ExpectationsOf(Board.Description);
    // Failures name log lines by their number in what `boardsim run` prints.
    std::vector<LogLine> Printed = ReadableLog(Board, Run, {});
    // Maps each event to its 1-based line in the printed log; an event with no line gets 0 from
    // operator[].
    std::map<const sim::Event *, size_t> Numbers;
    for (size_t Line = 0; Line < Printed.size(); Line++) {
      Numbers[Printed[Line].Source] = Line + 1;
    }
    // The ending is kept for passing boards too, so the JSON report always shows how each run
    // ended.
    CheckResult R{CheckResult::Outcome::Passed, File, "", {}, EndingOf(Run, Way)};
    for (const sim::ExpectFailure &F : sim::CheckExpectations(Expect ? *Expect : BootCompletes(), Run.Boots, Run.Boards,
                                                              [&](const sim::Event &E) { return Numbers[&E]; })) {
      R.Failures.push_back({F.Boot, F.What, F.Expected, F.Seen});
      R.How = CheckResult::Outcome::Failed;
    }
    if (!Expect) {
      R.Note = R.How == CheckResult::Outcome::Passed ? "no expectations: the boot completed"
                                                     : "no expectations: the boot must complete";
    }
    if (Output.Snapshot != OutputOptions::Snapshots::Off) {
      CheckSnapshot(File, Board, Run, Output.Snapshot, R);
    }
    if (Output.See != nullptr) {
      Output.See->Observe(Board, Run);
    }
    Report(std::move(R));
  }

  // The suite name tells CI whether the check ran with images.
  return CheckReports(std::string("boardsim check") + (Way.Images ? " --image" : ""), Results, Output);
}

int CheckBadImage(const std::string &Image, const std::string &Why, const OutputOptions &Output) {
  CheckResult R{CheckResult::Outcome::Bad, Image, Why, {}};
  R.BadKind = "bad image";
  if (!Output.Json) {
    std::cout << Paint(LogLine::Style::Bad, "BAD  ", UseColour(Output.Colour, STDOUT_FILENO)) << Image
              << "\n     bad image: " << Why << "\n";
  }
  // The image's problem is the check's only result, reported with the same summary, JUnit file and
  // exit code as a full check.
  return CheckReports("boardsim check --image", {R}, Output);
}

int CheckReports(const std::string &Suite, const std::vector<CheckResult> &Results, const OutputOptions &Output) {
  if (!Output.Junit.empty()) {
    // The JUnit file is written before anything is printed; if it cannot be written,
    // OutputFileError propagates and no summary appears.
    WriteOutputFile(Output.Junit, JunitXml(Suite, Results));
  }
  bool Failed = false, BadInput = false;
  for (const CheckResult &R : Results) {
    Failed |= R.How == CheckResult::Outcome::Failed;
    BadInput |= R.How == CheckResult::Outcome::Bad;
  }
  if (Output.Json) {
    std::cout << CheckJson(Suite, Results).dump(2) << "\n";
  } else {
    std::cout << CheckSummary(Results) << "\n";
  }
  // Bad input outranks a mismatch: one bad board and one failed board give kExitBadInput.
  return BadInput ? kExitBadInput : Failed ? kExitMismatch : kExitOk;
}

int DiffRuns(const RunSide &First, const RunSide &Second, const OutputOptions &Output) {
  LogOptions Comparable;
  Comparable.Verbose = Output.Verbose > 0;
  Comparable.EachAccess = Output.Verbose > 1;
  Comparable.NoTime = Output.IgnoreTime;
  Comparable.Comparable = true;
  // Each side boots with its own options. With NoTime set from IgnoreTime, times drop out of the
  // lines, so runs that differ only in timing compare equal.
  std::vector<std::string> Old = PlainLines(ReadableLog(First.Board, Boot(First.Board, First.Boot), Comparable));
  std::vector<std::string> New = PlainLines(ReadableLog(Second.Board, Boot(Second.Board, Second.Boot), Comparable));
  std::vector<std::string> Diff = UnifiedDiff(Old, New, First.Label, Second.Label);
  bool Colour = UseColour(Output.Colour, STDOUT_FILENO);
  for (const std::string &Line : Diff) {
    LogLine::Style Kind = LogLine::Style::Event;
    // Lines are coloured as a unified diff: headers, hunk markers, removed lines and added lines.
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

int PlotBoard(const BoardSource &Board, const std::string &Output, const BootOptions &Way, Insight &See) {
  BootRun Run = Boot(Board, Way);
  unsigned Mips = 0;
  // ClockOf also sets Mips, which the chart uses with the clocks.
  std::vector<BootClock> Clocks = See.ClockOf(Run, Mips);
  WriteOutputFile(Output, BootChartSvg(Board, Run, Clocks, Mips));
  std::cout << "boot chart of " << Board.Label << " (" << Run.Boots.size() << (Run.Boots.size() == 1 ? " boot" : " boots")
            << ", the last " << sim::EndName(Run.Boots.back().How) << ") written to " << Output << "\n";
  return kExitOk;
}

int ListBoards(const std::string &Given) {
  // Outside the repository there is no boards/: the built-in board is all.
  std::string Directory = Given.empty() ? "boards" : Given;
  // Only the default directory may be missing; a missing directory that was named is an error, but
  // the built-in board is still listed.
  bool Optional = Given.empty();
  struct Row {
    std::string Label, Text;
  };
  BoardSource BuiltIn = BuiltInBoard();
  std::vector<Row> Rows = {{"(built-in) " + BuiltIn.Description.Name, BuiltIn.Description.Summary}};
  bool BadInput = false;
  if (!IsDirectory(Directory) && !Optional) {
    std::cerr << "boardsim: no directory " << Directory << "\n";
    BadInput = true;
  }
  for (const std::string &File : IsDirectory(Directory) ? BoardFilesIn(Directory) : std::vector<std::string>{}) {
    try {
      Rows.push_back({File, LoadBoard(File).Description.Summary});
    } catch (const sim::DescriptionError &Error) {
      // A bad file stays in the list with its reason and makes the exit code bad input.
      Rows.push_back({File, "(bad board file: at " + Error.Path + ": expected " + Error.Expected + ")"});
      BadInput = true;
    }
  }
  // Pads labels so the summaries start two spaces past the longest label.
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

int ImportPci(const std::string &Source) {
  // lspci -xxxx of the largest machines stays far below this.
  constexpr size_t kMaxCaptureBytes = 64u << 20;
  sim::PciCapture Capture;
  try {
    // "-" reads standard input, a directory is read as sysfs, and anything else is read as lspci
    // text from a file.
    if (Source != "-" && IsDirectory(Source)) {
      Capture = sim::ReadSysfs(Source);
    } else {
      std::ifstream File;
      if (Source != "-") {
        File.open(Source, std::ios::binary);
        if (!File) {
          throw sim::CaptureError(std::strerror(errno));
        }
      }
      std::string Text = ReadStream(Source == "-" ? std::cin : File, kMaxCaptureBytes);
      // A read that comes back longer than the cap is refused as not being lspci output.
      if (Text.size() > kMaxCaptureBytes) {
        throw sim::CaptureError("more than " + std::to_string(kMaxCaptureBytes) + " bytes: not lspci output");
      }
      Capture = sim::ReadLspci(Text);
    }
  } catch (const sim::CaptureError &Error) {
    std::cerr << "boardsim import-pci: " << Source << ": " << Error.what() << "\n";
    return kExitBadInput;
  }
  // The board goes to standard output and the notes go to standard error, so standard output holds
  // only the JSON.
  std::cout << sim::ImportedBoard(Capture, Source == "-" ? "standard input" : Source).dump(2) << "\n";
  for (const std::string &Note : Capture.Notes) {
    std::cerr << "boardsim import-pci: note: " << Note << "\n";
  }
  return kExitOk;
}

} // namespace boardsim
