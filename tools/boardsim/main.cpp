// boardsim: boots the firmware on a virtual board and prints what it did.
//
//   boardsim                      boot the built-in default board
//   boardsim run FILE.json        boot a described board
//   boardsim check [FILE|DIR]...  boot boards and check their expectations
//   boardsim diff A.json B.json   boot two boards and compare their logs
//   boardsim compare [FILE|DIR]... --base-pei-image/--base-dxe-image F
//                                 boot boards with two builds of the images
//   boardsim list [DIR]           the boards there are, with their summaries
//   boardsim default-board        print the built-in board's description
//   boardsim import-pci SOURCE    a board file from a machine's PCI configuration
// --image (with --pei-image/--dxe-image for other files) boots the image
// files under the CPU emulator instead of the firmware compiled in.
#include "BuildVersion.h"
#include "CheckReport.h"
#include "Commands.h"
#include "Compare.h"
#include "Insight.h"
#include "Log.h"
#include "emu/EmulatorPatch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace boardsim {
// The built-in board's JSON text; default-board prints it as it is.
extern const char kDefaultBoardJson[];
}

using namespace boardsim;

namespace {

// A file a command writes beside its own output: "-" would be a file of that
// name, and standard output already carries the log or the report.
const CLI::Validator kFileToWrite(
    [](std::string &Path) {
      // A CLI11 validator accepts a value by returning an empty string and rejects it by returning
      // the message to show.
      return Path == "-" ? std::string("standard output carries the command's own output: give a file name")
                         : std::string();
    },
    "FILE");

// The options of the commands that print a log: --json and --verbose where
// they mean something, --color everywhere.
void AddOutputOptions(CLI::App &App, OutputOptions &Output, bool Json, bool Verbose) {
  // Commands whose --json or --verbose mean something else, or nothing, pass false and add their
  // own flags.
  if (Json) {
    App.add_flag("--json", Output.Json, "print the trace as JSON (docs/trace-format.md)");
  }
  if (Verbose) {
    App.add_flag("-v,--verbose", Output.Verbose,
                 "show reads, device-memory stores and each byte sent to a debug channel too; given twice (-vv), "
                 "each access of a run of repeated accesses on a line of its own");
  }
  // Every command limits --color to the same three words.
  App.add_option("--color", Output.Colour,
                 "colour the output: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

// The image files to boot, when a command is told to boot images.
struct ImageChoice {
  bool Images = false;
  std::string PeiImage, DxeImage;
  // Giving a path for either image also means booting images, even without --image.
  bool Wanted() const { return Images || !PeiImage.empty() || !DxeImage.empty(); }
};

void AddImageOptions(CLI::App &App, ImageChoice &Choice) {
  App.add_flag("--image", Choice.Images,
               "boot the image files (BoardConfigPei.te and BoardConfigDxe.efi beside boardsim, or else in "
               "../share/board-firmware from boardsim's folder, where they are installed) under the CPU "
               "emulator instead of the firmware compiled into boardsim");
  App.add_option("--pei-image", Choice.PeiImage, "the PEI module to boot (implies --image)");
  App.add_option("--dxe-image", Choice.DxeImage, "the DXE driver to boot (implies --image)");
}

// The debugger's stub, for a command that boots one board with the images.
struct GdbChoice {
  std::string Address; // [HOST:]PORT
  // This value is shared by every command that takes --gdb-cpu; its default is "dxe", so the value
  // alone cannot tell whether the user chose it.
  std::string Cpu = "dxe";
  // Each command registers its own --gdb-cpu option, all bound to Cpu; CpuChosen asks each of them
  // whether it appeared on the command line.
  std::vector<CLI::Option *> CpuGiven; // --gdb-cpu, on each command that takes it
  bool Wanted() const { return !Address.empty(); }
  bool CpuChosen() const {
    return std::any_of(CpuGiven.begin(), CpuGiven.end(), [](CLI::Option *O) { return O->count() > 0; });
  }
};

void AddGdbOptions(CLI::App &App, GdbChoice &Choice) {
  App.add_option("--gdb", Choice.Address,
                 "wait for gdb or lldb on [HOST:]PORT (127.0.0.1 unless a host is given; 0: any free port) and let it "
                 "debug the images (implies --image; docs/debugging.md)");
  // The option is recorded as it is added, so CpuChosen can later check it on whichever command
  // was parsed.
  Choice.CpuGiven.push_back(App.add_option("--gdb-cpu", Choice.Cpu, "with --gdb: the processor the debugger gets: pei or dxe")
                                ->check(CLI::IsMember({"pei", "dxe"}))
                                ->capture_default_str());
}

// The rate of the instruction clock, on each command that draws a boot.
std::vector<CLI::Option *> ClockRateGiven;
void AddClockOption(CLI::App &App, InsightOptions &See) {
  // As with --gdb-cpu, the rate has a default, so Main learns whether it was given from the count
  // of each registered option.
  ClockRateGiven.push_back(
      App.add_option("--clock-rate", See.ClockMips,
                     "with --image: the nominal rate, in million instructions a second, at which the images' "
                     "instructions advance the clock of the timeline and the chart beside virtual time")
          ->check(CLI::Range(1u, kMaxClockMips))
          ->capture_default_str());
}

// What to see inside the boots: a profile and coverage of the images, a
// timeline.
void AddInsightOptions(CLI::App &App, InsightOptions &See, bool Profile) {
  // Only the top-level boot and run print a profile; check passes false and takes only coverage
  // and the timeline.
  if (Profile) {
    App.add_flag("--profile", See.Profile,
                 "with --image: print the instructions the images executed per phase and per function (inclusive, "
                 "exclusive, calls); --json carries them");
  }
  App.add_option("--coverage", See.CoverageFile,
                 "with --image: write an lcov tracefile of the images' source lines and functions executed, summed "
                 "over every board booted")
      ->check(kFileToWrite);
  App.add_option("--timeline", See.TimelineFile,
                 "write the boots as Chrome trace-event JSON, for Perfetto or chrome://tracing (docs/trace-format.md); "
                 "with --image every call of the images is a slice, on the instruction clock")
      ->check(kFileToWrite);
  // --clock-rate is added with the timeline option, since the timeline is one of the two users of
  // the instruction clock.
  AddClockOption(App, See);
}

// Each command is given its own options, all bound to the same variables; the command line is
// parsed, rules that link options are checked, and then the one chosen command runs. Each path
// returns one of the tool's exit codes, and exceptions raised while booting or writing are turned
// into messages and codes here.
int Main(int Argc, char **Argv) {
  CLI::App App{"Boots the board-support firmware on a virtual board and prints what it did.\n"
               "With no command, boots the built-in default board.",
               "boardsim"};
  App.footer(ExitCodeHelp(Command::Boot));
  // What runs the images here: the CPU emulator, and whether the repair to
  // its store path acts (emu/EmulatorPatch.h).
  App.set_version_flag("--version", [] { return VersionLine("boardsim") + "\nimage runner: " + emu::EmulatorRepairLine(); },
                       "print the version and what runs the images here (the CPU emulator, and whether the repair to its store path "
                       "acts) and exit");
  // These variables collect the options of every command; the top level registers them too, so a
  // boot with no command accepts the same options as run.
  OutputOptions Output;
  ImageChoice Images;
  GdbChoice Gdb;
  InsightOptions Seeing;
  AddOutputOptions(App, Output, true, true);
  AddImageOptions(App, Images);
  AddGdbOptions(App, Gdb);
  AddInsightOptions(App, Seeing, true);

  std::string File;
  CLI::App *Run = App.add_subcommand("run", "Boot a described board and print its log.");
  Run->add_option("file", File, "the board file (JSON; - reads it from standard input)")->required();
  Run->footer(ExitCodeHelp(Command::Boot));
  AddOutputOptions(*Run, Output, true, true);
  AddImageOptions(*Run, Images);
  AddGdbOptions(*Run, Gdb);
  AddInsightOptions(*Run, Seeing, true);

  std::vector<std::string> Paths;
  CLI::App *Check = App.add_subcommand(
      "check", "Boot boards and check the expectations of each (its expect section); a board without one must "
               "complete its boot. A bad board file is reported as bad, counted apart from the failed, and the others "
               "are still checked.");
  Check->add_option("paths", Paths,
                    "board files, or directories whose *.json files are checked in name order (default: boards)");
  AddOutputOptions(*Check, Output, false, false);
  // The default of 1/1 means that check takes every board.
  unsigned Shard = 1, Shards = 1;
  Check->add_option_function<std::string>(
           "--shard",
           [&](const std::string &Text) {
             // sscanf alone would accept "2/4x" or "-1/4", since %u takes a sign and stops at the
             // first non-digit, so any character other than digits and '/' is refused too; "0/4"
             // and "5/4" fail the range tests.
             if (std::sscanf(Text.c_str(), "%u/%u", &Shard, &Shards) != 2 || Shards == 0 || Shard == 0 ||
                 Shard > Shards || Text.find_first_not_of("0123456789/") != std::string::npos) {
               throw CLI::ValidationError("--shard", "K/N with 1 <= K <= N, like 2/4");
             }
           },
           "K/N: check only the Kth of every N boards (in the order they are found), so that N runners share "
           "a suite")
      ->type_name("K/N");
  Check->footer(ExitCodeHelp(Command::Check));
  AddImageOptions(*Check, Images);
  AddGdbOptions(*Check, Gdb);
  // Here --json means the results rather than the trace, so it is added directly instead of
  // through AddOutputOptions.
  Check->add_flag("--json", Output.Json, "print the results as JSON: per board the result and each failed expectation");
  Check->add_option("--junit", Output.Junit, "also write the results as JUnit XML to this file, for CI systems")
      ->check(kFileToWrite);
  AddInsightOptions(*Check, Seeing, false);
  bool CompareSnapshots = false, UpdateSnapshots = false;
  CLI::Option *SnapshotsFlag = Check->add_flag(
      "--snapshots", CompareSnapshots,
      "also compare each board's log with its snapshot, snapshots/NAME.log beside NAME.json: a log that differs "
      "(the first differing line and its event are shown) or a board without a snapshot fails");
  // Updating and comparing snapshots cannot be asked for together, so the choice below never sees
  // both.
  Check->add_flag("--update-snapshots", UpdateSnapshots,
                  "write each board's log as its snapshot (the expectations are still checked)")
      ->excludes(SnapshotsFlag);

  std::string First, Second;
  CLI::App *Diff = App.add_subcommand(
      "diff", "Boot two boards and print the differences of their logs as a unified diff (virtual time included). "
              "With one board and --image, boot it with the firmware compiled in and with the image files, and "
              "compare those. Addresses outside board RAM and PEI pointer widths are reconciled (docs/image-runner.md).");
  Diff->add_option("first", First, "the first board file")->required();
  // This one is not required: leaving it out is allowed only with --image, which is checked after
  // parsing.
  Diff->add_option("second", Second, "the second board file (leave out with --image to compare the two ways)");
  AddOutputOptions(*Diff, Output, false, true);
  Diff->footer(ExitCodeHelp(Command::Diff));
  Diff->add_flag("--ignore-time", Output.IgnoreTime, "compare the logs without the time column (and boot times)");
  AddImageOptions(*Diff, Images);

  std::vector<std::string> ComparePaths;
  CompareOptions Comparing;
  bool CompareMarkdownOut = false, CompareJsonOut = false;
  CLI::App *Compare = App.add_subcommand(
      "compare", "Boot boards with a base build of the images and with a new one, and report per board whether "
                 "its log is the same or changed; for a changed board the first differing line and its event, a "
                 "unified diff of the logs, where the difference starts in the code of each build (instruction, "
                 "function, source line), and the change of instructions executed per function; then the change "
                 "of image size per subsystem.");
  Compare->add_option("paths", ComparePaths,
                      "board files, or directories whose *.json files are compared in name order (default: boards)");
  Compare->add_option("--base-pei-image", Comparing.BasePei, "the base build's PEI module (default: the one that ships)");
  Compare->add_option("--base-dxe-image", Comparing.BaseDxe, "the base build's DXE driver (default: the one that ships)");
  Compare->add_option("--pei-image", Comparing.NewPei, "the new build's PEI module (default: the one that ships)");
  Compare->add_option("--dxe-image", Comparing.NewDxe, "the new build's DXE driver (default: the one that ships)");
  Compare->add_option("--diff-lines", Comparing.DiffLines, "show at most this many lines of each changed board's diff")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  CLI::Option *MarkdownFlag =
      Compare->add_flag("--markdown", CompareMarkdownOut, "print the report as Markdown (for a CI job's summary)");
  // Markdown and JSON exclude each other; with neither flag the report is plain text.
  Compare->add_flag("--json", CompareJsonOut, "print the report as JSON")->excludes(MarkdownFlag);
  // Accepted and checked so every command takes the same --color values; nothing in compare reads
  // it.
  Compare->add_option("--color", Output.Colour, "accepted for the tools' one convention; the report has no colour")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  Compare->footer(ExitCodeHelp(Command::Compare));

  std::string PlotFile, PlotOut;
  CLI::App *Plot = App.add_subcommand(
      "plot", "Boot a described board and draw the boot as an SVG chart: time across, a row per phase and per kind "
              "of activity, the boots of a reset loop one under another, post codes as marks, the end in colour.");
  Plot->footer(ExitCodeHelp(Command::Plot));
  Plot->add_option("file", PlotFile, "the board file (JSON)")->required();
  Plot->add_option("-o,--output", PlotOut, "the SVG file to write")->required()->check(kFileToWrite);
  AddImageOptions(*Plot, Images);
  AddClockOption(*Plot, Seeing);

  std::string Directory;
  CLI::App *List = App.add_subcommand("list", "List the built-in board and the boards of a directory, with summaries.");
  List->add_option("dir", Directory, "the directory of board files (default: boards, when there is one)");
  List->footer(ExitCodeHelp(Command::List));

  CLI::App *DefaultBoard = App.add_subcommand("default-board", "Print the built-in board's description.");
  DefaultBoard->footer(ExitCodeHelp(Command::Print));

  std::string Capture;
  CLI::App *Import = App.add_subcommand(
      "import-pci", "Write a board file whose pci section holds a real machine's PCI configuration, read from a "
                    "sysfs devices directory (/sys/bus/pci/devices) or from `lspci -xxxx` output (a file, or - for "
                    "standard input). What the board cannot represent is noted on standard error.");
  Import->add_option("source", Capture, "the directory, the file, or -")->required();
  Import->footer(ExitCodeHelp(Command::Import));
  // A command is optional, and at most one may be given.
  App.require_subcommand(0, 1);

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    // App.exit prints the help, the version or the error; --help and --version come out as 0 and
    // so as success, and every real parse error as a usage error.
    return App.exit(Error) == 0 ? kExitOk : kExitUsage;
  }

  // An option that means something only with another is refused without it,
  // rather than silently ignored.
  if (Seeing.WatchesImages() && !Images.Wanted() && !Gdb.Wanted()) {
    std::cerr << "boardsim: --profile and --coverage watch the images run: add --image\n";
    return kExitUsage;
  }
  bool RateGiven = std::any_of(ClockRateGiven.begin(), ClockRateGiven.end(), [](CLI::Option *O) { return O->count() > 0; });
  // Chart records whether plot runs; it is set before the --clock-rate check below, which asks
  // Seeing.Clocks().
  Seeing.Chart = Plot->parsed();
  if (RateGiven && (!Images.Wanted() || !Seeing.Clocks())) {
    std::cerr << "boardsim: --clock-rate sets the instruction clock of --timeline and plot: add --image"
              << (Seeing.Clocks() ? "" : " and --timeline") << "\n";
    return kExitUsage;
  }
  // With a default value, --gdb-cpu could not be detected without the option counts gathered in
  // CpuGiven.
  if (Gdb.CpuChosen() && !Gdb.Wanted()) {
    std::cerr << "boardsim: --gdb-cpu chooses the processor --gdb debugs: add --gdb\n";
    return kExitUsage;
  }
  // Errors from loading boards, booting images, the debugger and writing files are caught below
  // and mapped to exit codes.
  try {
    Insight See(Seeing);
    BootOptions Way;
    std::shared_ptr<emu::GdbStub> Stub;
    if (Gdb.Wanted()) {
      // The debugger stub is offered only for a boot of one board: run, check, or no command.
      if (*Diff || *List || *DefaultBoard || *Compare) {
        std::cerr << "boardsim: --gdb goes with run, check or no command\n";
        return kExitUsage;
      }
      // check can take several boards or a directory, but one debugging session follows one boot.
      if (*Check && (Paths.size() != 1 || std::filesystem::is_directory(Paths[0]))) {
        std::cerr << "boardsim check: --gdb debugs one board: give one board file\n";
        return kExitUsage;
      }
      emu::GdbOptions Options = emu::ParseGdbAddress(Gdb.Address);
      Options.Pei = Gdb.Cpu == "pei";
      Stub = std::make_shared<emu::GdbStub>(Options);
      // monitor trace prints the log's own lines.
      LogOptions Shown;
      // Counting --verbose: once shows more events, twice gives each access of a run its own line,
      // as in the printed log.
      Shown.Verbose = Output.Verbose > 0;
      Shown.EachAccess = Output.Verbose > 1;
      Stub->UseTraceLines([Shown](const sim::Board &B) {
        std::vector<LogLine> Lines;
        AddEventLines(B, Shown, 8, Lines);
        return PlainLines(Lines);
      });
    }
    // A stub implies image boot even without --image, since the debugger attaches to the images.
    if (Images.Wanted() || Stub) {
      Way = ImageBoot(Images.PeiImage, Images.DxeImage, Stub, See.Watcher());
      See.UseImages(Way.Images->Options);
    }
    if (Stub && See.Watcher() != nullptr) {
      // The profile, the coverage and the timeline show the boot as it last
      // ran: each boot from the start under the stub starts them over, and
      // going back never restores a checkpoint, whose instructions they have
      // seen already.
      Stub->UseCheckpointSpacing(0);
      Way.Restarted = [&See] { See.Restart(); };
    }
    Output.See = &See;
    // The files of what was seen are written once every board has booted.
    auto Finish = [&](int Code) {
      See.Finish();
      return Code;
    };
    if (*Run) {
      return Finish(RunBoard(LoadBoard(File), Output, Way));
    }
    if (*Check) {
      // The parser already refuses both snapshot flags together, so at most one mode is chosen
      // here.
      Output.Snapshot = UpdateSnapshots    ? OutputOptions::Snapshots::Update
                        : CompareSnapshots ? OutputOptions::Snapshots::Compare
                                           : OutputOptions::Snapshots::Off;
      // With no paths, check uses the boards directory.
      return Finish(CheckBoards(Paths.empty() ? std::vector<std::string>{"boards"} : Paths, Output, Way, Shard, Shards));
    }
    if (*Diff) {
      if (Second.empty()) {
        if (!Way.Images) {
          std::cerr << "boardsim diff: give two boards, or one board and --image\n";
          return kExitUsage;
        }
        BoardSource Board = LoadBoard(First);
        // The same board boots twice: first with default BootOptions, the compiled-in firmware,
        // and then with the images.
        return DiffRuns({Board, {}, First + " (host)"}, {Board, Way, First + " (images)"}, Output);
      }
      // Both boards boot the same way, so only their descriptions differ.
      return DiffRuns({LoadBoard(First), Way, First}, {LoadBoard(Second), Way, Second}, Output);
    }
    if (*Compare) {
      if (Comparing.BasePei.empty() && Comparing.BaseDxe.empty()) {
        std::cerr << "boardsim compare: give the base build: --base-pei-image, --base-dxe-image or both\n";
        return kExitUsage;
      }
      Comparison Result =
          CompareBuilds(ComparePaths.empty() ? std::vector<std::string>{"boards"} : ComparePaths, Comparing);
      if (CompareJsonOut) {
        std::cout << CompareJson(Result).dump(2) << "\n";
      } else {
        std::cout << (CompareMarkdownOut ? CompareMarkdown(Result) : CompareText(Result));
      }
      // A bad input wins over a change: a run with both a bad board and a changed board exits as
      // bad input.
      return Result.Bad() ? kExitBadInput : Result.Changed() ? kExitMismatch : kExitOk;
    }
    if (*Plot) {
      return PlotBoard(LoadBoard(PlotFile), PlotOut, Way, See);
    }
    if (*List) {
      return ListBoards(Directory);
    }
    if (*Import) {
      return ImportPci(Capture);
    }
    if (*DefaultBoard) {
      std::cout << kDefaultBoardJson;
      return kExitOk;
    }
    // With no command given, the built-in board is booted with the top-level options.
    return Finish(RunBoard(BuiltInBoard(), Output, Way));
  } catch (const emu::GdbError &Error) {
    std::cerr << "boardsim: " << Error.what() << "\n";
    // A debugger address or setup error is counted as a usage error.
    return kExitUsage;
  } catch (const emu::GdbStub::Killed &) {
    std::cerr << "boardsim: the debugger killed the boot\n";
    return kExitBadInput;
  } catch (const emu::BadImage &Error) {
    std::cerr << "boardsim: bad image " << Error.Path << ": " << Error.what() << "\n";
    // Under check, a bad image is reported as a check result, so JSON or JUnit output still
    // records it; if that write fails, the message is printed and the exit is still bad input.
    if (*Check) {
      try {
        return CheckBadImage(Error.Path, Error.what(), Output);
      } catch (const OutputFileError &Unwritten) {
        std::cerr << "boardsim: cannot write " << Unwritten.Path << ": " << Unwritten.Why << "\n";
      }
    }
    return kExitBadInput;
  } catch (const OutputFileError &Error) {
    std::cerr << "boardsim: cannot write " << Error.Path << ": " << Error.Why << "\n";
    return kExitBadInput;
  } catch (const sim::DescriptionError &Error) {
    std::cerr << "boardsim: bad board file " << Error.File << ": at " << Error.Path << ": expected " << Error.Expected
              << "\n";
    return kExitBadInput;
  }
}

} // namespace

// The work is done in Main, which is in the unnamed namespace.
int main(int Argc, char **Argv) { return Main(Argc, Argv); }
