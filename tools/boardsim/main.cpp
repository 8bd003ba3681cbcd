// boardsim: boots the firmware on a virtual board and prints what it did.
//
//   boardsim                      boot the built-in default board
//   boardsim run FILE.json        boot a described board
//   boardsim check [FILE|DIR]...  boot boards and check their expectations
//   boardsim diff A.json B.json   boot two boards and compare their logs
//   boardsim list [DIR]           the boards there are, with their summaries
//   boardsim default-board        print the built-in board's description
// --image (with --pei-image/--dxe-image for other files) boots the image
// files under the CPU emulator instead of the firmware compiled in.
#include "Commands.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace boardsim {
extern const char kDefaultBoardJson[];
}

using namespace boardsim;

namespace {

// The options of the commands that print a log: --json and --verbose where
// they mean something, --color everywhere.
void AddOutputOptions(CLI::App &App, OutputOptions &Output, bool Json, bool Verbose) {
  if (Json) {
    App.add_flag("--json", Output.Json, "print the trace as JSON (docs/trace-format.md)");
  }
  if (Verbose) {
    App.add_flag("-v,--verbose", Output.Verbose,
                 "show reads, device-memory stores and each byte sent to a debug channel too; given twice (-vv), "
                 "each access of a run of repeated accesses on a line of its own");
  }
  App.add_option("--color", Output.Colour, "colour the output: auto (on a terminal, unless NO_COLOR is set), always "
                                           "or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

// The image files to boot, when a command is told to boot images.
struct ImageChoice {
  bool Images = false;
  std::string PeiImage, DxeImage;
  bool Wanted() const { return Images || !PeiImage.empty() || !DxeImage.empty(); }
};

void AddImageOptions(CLI::App &App, ImageChoice &Choice) {
  App.add_flag("--image", Choice.Images,
               "boot the image files (BoardConfigPei.te and BoardConfigDxe.efi beside boardsim) under the CPU "
               "emulator instead of the firmware compiled into boardsim");
  App.add_option("--pei-image", Choice.PeiImage, "the PEI module to boot (implies --image)");
  App.add_option("--dxe-image", Choice.DxeImage, "the DXE driver to boot (implies --image)");
}

int Main(int Argc, char **Argv) {
  CLI::App App{"Boots the board-support firmware on a virtual board and prints what it did.\n"
               "With no command, boots the built-in default board.",
               "boardsim"};
  App.footer(kExitCodeHelp);
  OutputOptions Output;
  ImageChoice Images;
  AddOutputOptions(App, Output, true, true);
  AddImageOptions(App, Images);

  std::string File;
  CLI::App *Run = App.add_subcommand("run", "Boot a described board and print its log.");
  Run->add_option("file", File, "the board file (JSON)")->required();
  AddOutputOptions(*Run, Output, true, true);
  AddImageOptions(*Run, Images);

  std::vector<std::string> Paths;
  CLI::App *Check = App.add_subcommand(
      "check", "Boot boards and check the expectations of each (its expect section); a board without one must "
               "complete its boot. A bad board file is reported, counted as failed, and the others are still checked.");
  Check->add_option("paths", Paths,
                    "board files, or directories whose *.json files are checked in name order (default: boards)");
  AddOutputOptions(*Check, Output, false, false);
  AddImageOptions(*Check, Images);

  std::string First, Second;
  CLI::App *Diff = App.add_subcommand(
      "diff", "Boot two boards and print the differences of their logs as a unified diff (virtual time included). "
              "With one board and --image, boot it with the firmware compiled in and with the image files, and "
              "compare those. Addresses outside board RAM and PEI pointer widths are reconciled (docs/image-runner.md).");
  Diff->add_option("first", First, "the first board file")->required();
  Diff->add_option("second", Second, "the second board file (leave out with --image to compare the two ways)");
  AddOutputOptions(*Diff, Output, false, true);
  Diff->add_flag("--ignore-time", Output.IgnoreTime, "compare the logs without the time column (and boot times)");
  AddImageOptions(*Diff, Images);

  std::string Directory = "boards";
  CLI::App *List = App.add_subcommand("list", "List the built-in board and the boards of a directory, with summaries.");
  List->add_option("dir", Directory, "the directory of board files")->capture_default_str();

  CLI::App *DefaultBoard = App.add_subcommand("default-board", "Print the built-in board's description.");
  App.require_subcommand(0, 1);

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? kExitOk : kExitUsage;
  }

  try {
    BootOptions Way;
    if (Images.Wanted()) {
      Way = ImageBoot(Images.PeiImage, Images.DxeImage);
    }
    if (*Run) {
      return RunBoard(LoadBoard(File), Output, Way);
    }
    if (*Check) {
      return CheckBoards(Paths.empty() ? std::vector<std::string>{"boards"} : Paths, Output, Way);
    }
    if (*Diff) {
      if (Second.empty()) {
        if (!Way.Images) {
          std::cerr << "boardsim diff: give two boards, or one board and --image\n";
          return kExitUsage;
        }
        BoardSource Board = LoadBoard(First);
        return DiffRuns({Board, {}, First + " (host)"}, {Board, Way, First + " (images)"}, Output);
      }
      return DiffRuns({LoadBoard(First), Way, First}, {LoadBoard(Second), Way, Second}, Output);
    }
    if (*List) {
      return ListBoards(Directory);
    }
    if (*DefaultBoard) {
      std::cout << kDefaultBoardJson;
      return kExitOk;
    }
    return RunBoard(BuiltInBoard(), Output, Way);
  } catch (const emu::BadImage &Error) {
    std::cerr << "boardsim: bad image " << Error.Path << ": " << Error.what() << "\n";
    return kExitBadInput;
  } catch (const sim::DescriptionError &Error) {
    std::cerr << "boardsim: bad board file " << Error.File << ": at " << Error.Path << ": expected " << Error.Expected
              << "\n";
    return kExitBadInput;
  }
}

} // namespace

int main(int Argc, char **Argv) { return Main(Argc, Argv); }
