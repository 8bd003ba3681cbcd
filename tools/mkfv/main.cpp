// mkfv: firmware files and firmware volumes for a platform build.
//
//   mkfv ffs --type peim|driver --guid G --name N --version V [--build N]
//            [--depex TEXT | --depex-file F] --image IMAGE -o OUT.ffs
//   mkfv depex --type pei|dxe (--depex TEXT | --depex-file F) -o OUT.depex
//   mkfv fv --base ADDR --size N [--block-size N] -o OUT.fv FILE.ffs...
//
// Any input that does not fit gives one line "mkfv: error: ..." and no
// output file: outputs are written whole through a temporary file.
#include "BuildVersion.h"
#include "Depex.h"
#include "Ffs.h"
#include "Guid.h"
#include "PeImage.h"
#include "Volume.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace mkfv;
using image::Failure;

// Printed twice: after kUsage in the top-level help, and alone in each command's help. The codes
// match what main returns: 1 for a Failure, and 2 for a UsageError or a CLI11 parse error.
const char kExitCodes[] = R"(
Exit codes:
  0  the output was written
  1  a bad or unreadable input (image, firmware file, dependency expression)
  2  a bad command line
)";

const char kUsage[] = R"(usage:
  mkfv ffs --type peim|driver --guid GUID --name NAME --version TEXT [--build N]
           [--depex TEXT | --depex-file FILE] --image IMAGE -o OUT.ffs
      a PEIM file (PEI dependency, TE image, UI and version sections) or a DXE
      driver file (DXE dependency, PE32 image, UI and version sections)
  mkfv depex --type pei|dxe (--depex TEXT | --depex-file FILE) -o OUT.depex
      the dependency expression alone, as a binary INF module lists it
  mkfv fv --base ADDR --size N [--block-size N] -o OUT.fv FILE.ffs...
      a firmware volume at ADDR holding the files in order; TE images in it are
      rebased to their place so that they execute in place

  GUID is XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or a name from include/BoardGuids.h
  or include/ModuleGuids.h. A dependency expression is PI opcodes in order:
      PUSH gPcdPpiGuid PUSH gEfiPeiReadOnlyVariable2PpiGuid AND END
  with PUSH <guid>, AND, OR, NOT, TRUE, FALSE, END and, for DXE, BEFORE <guid>,
  AFTER <guid>, SOR; '#' starts a comment. Numbers are decimal or 0x hex, with
  an optional K or M suffix.
)";

// A mistake on the command line rather than in an input file.
struct UsageError {
  // Printed after "mkfv: error: " with " (see mkfv --help)" appended, and main then returns 2.
  std::string What;
};

// One Options is bound to all three commands. Because exactly one command is parsed, Values ends
// up holding only that command's options, keyed by the option name as written, such as "--type" or
// "-o".
struct Options {
  std::map<std::string, std::string> Values;
  // The positional files of fv, in command-line order. BuildVolume places them in this order.
  std::vector<std::string> Files;

  bool Has(const std::string &Name) const { return Values.count(Name) != 0; }
  // A command's required options are checked here, at the point where the command asks for them,
  // rather than by CLI11. The returned reference points into Values and is valid as long as O
  // lives.
  const std::string &Get(const std::string &Name) const {
    auto Found = Values.find(Name);
    if (Found == Values.end()) {
      throw UsageError{Name + " is required"};
    }
    // Standard output carries the summary of what was written.
    if (Name == "-o" && Found->second == "-") {
      throw UsageError{"-o -: the output is written to a file, not to standard output: give a file name"};
    }
    return Found->second;
  }
};

// Binds each named option of a command to O, which holds only those given.
void AddOptions(CLI::App &Command, Options &O, const std::vector<std::pair<const char *, const char *>> &Known) {
  // Key is copied into the callback because Name points into an initializer list that ends with
  // the call. The Throw policy makes a repeated option a parse error, so each key is stored at
  // most once.
  for (const auto &[Name, Help] : Known) {
    std::string Key = Name;
    Command
        .add_option_function<std::string>(
            Name, [&O, Key](const std::string &Value) { O.Values[Key] = Value; }, Help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

// First a K or M suffix is stripped, then a 0x prefix, and then the digits are accumulated. For
// "0x10K": the scale is 1024, the base is 16, the digits "10" give 16, and the result is 16384.
uint64_t ParseNumber(const std::string &Option, const std::string &Text) {
  std::string Digits = Text;
  uint64_t Scale = 1;
  if (!Digits.empty() && (Digits.back() == 'K' || Digits.back() == 'k' || Digits.back() == 'M' || Digits.back() == 'm')) {
    Scale = (Digits.back() == 'K' || Digits.back() == 'k') ? 1024 : 1024 * 1024;
    Digits.pop_back();
  }
  unsigned Base = 10;
  // This test needs more than two characters, so "0x" alone stays in base 10. Its 'x' then maps to
  // 99 and is refused.
  if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
    Base = 16;
    Digits = Digits.substr(2);
  }
  uint64_t Value = 0;
  for (char C : Digits) {
    // C | 0x20 lowercases a letter. Any character that is not a hex digit maps to 99, which is at
    // least any base and is therefore refused. In base 10, 'a' maps to 10 and is refused the same
    // way.
    int Digit = C >= '0' && C <= '9' ? C - '0' : (C | 0x20) >= 'a' && (C | 0x20) <= 'f' ? (C | 0x20) - 'a' + 10 : 99;
    // Value * Base + Digit stays within 64 bits exactly when Value <= (UINT64_MAX - Digit) / Base,
    // so overflow is caught before the multiplication.
    if (Digit >= (int)Base || Value > (UINT64_MAX - Digit) / Base) {
      throw UsageError{Option + " '" + Text + "' is not a number (decimal or 0x hex, optional K or M)"};
    }
    Value = Value * Base + Digit;
  }
  // An empty digit string, as in "K" or "", is refused here. So is a value that the K or M scale
  // would push past 64 bits.
  if (Digits.empty() || Value > UINT64_MAX / Scale) {
    throw UsageError{Option + " '" + Text + "' is not a number (decimal or 0x hex, optional K or M)"};
  }
  return Value * Scale;
}

// With neither option given, the result is empty bytes. MakeFile passes this on as no dependency
// expression, and MakeDepex refuses it.
image::Bytes Depex(const Options &O, DepexPhase Phase) {
  if (O.Has("--depex") && O.Has("--depex-file")) {
    throw UsageError{"give --depex or --depex-file, not both"};
  }
  if (O.Has("--depex-file")) {
    image::Bytes Text = image::ReadFile(O.Get("--depex-file"));
    return CompileDepex(std::string(Text.begin(), Text.end()), Phase);
  }
  return O.Has("--depex") ? CompileDepex(O.Get("--depex"), Phase) : image::Bytes{};
}

// The file type chooses both the file type code and the dependency phase: peim gives PEI, and
// driver gives DXE.
void MakeFile(const Options &O) {
  ModuleFileInput In;
  const std::string &Type = O.Get("--type");
  if (Type != "peim" && Type != "driver") {
    throw UsageError{"--type is peim or driver, not '" + Type + "'"};
  }
  In.Type = Type == "peim" ? kFileTypePeim : kFileTypeDriver;
  In.Name = ParseGuid(O.Get("--guid"));
  In.UiName = O.Get("--name");
  In.Version = O.Get("--version");
  if (O.Has("--build")) {
    uint64_t Build = ParseNumber("--build", O.Get("--build"));
    // ParseNumber allows up to 64 bits, but the build number is stored in 16. So 0x10000 is
    // refused rather than truncated.
    if (Build > 0xFFFF) {
      throw UsageError{"--build is a 16-bit number"};
    }
    In.Build = (uint16_t)Build;
  }
  In.Depex = Depex(O, In.Type == kFileTypePeim ? DepexPhase::Pei : DepexPhase::Dxe);
  In.ImagePath = O.Get("--image");
  const std::string &Out = O.Get("-o");
  In.Image = image::ReadFile(In.ImagePath);
  image::Bytes File = BuildModuleFile(In);
  // The built bytes are parsed again under the output's name before anything is written, so a file
  // that ParseFile refuses never reaches disk. The parse's DataAlignment is reported in the
  // summary.
  FfsFile Parsed = ParseFile(File, Out);
  image::WriteFileAtomically(Out, File);
  std::printf("mkfv: %s: %s %s %s, file %s, %zu bytes, data on %u bytes\n", Out.c_str(),
              In.Type == kFileTypePeim ? "PEIM" : "DXE driver", In.UiName.c_str(), In.Version.c_str(),
              FormatGuid(In.Name).c_str(), File.size(), Parsed.DataAlignment);
}

void MakeDepex(const Options &O) {
  const std::string &Type = O.Get("--type");
  if (Type != "pei" && Type != "dxe") {
    throw UsageError{"--type is pei or dxe, not '" + Type + "'"};
  }
  image::Bytes Code = Depex(O, Type == "pei" ? DepexPhase::Pei : DepexPhase::Dxe);
  // The result is empty only when neither --depex nor --depex-file was given.
  if (Code.empty()) {
    throw UsageError{"--depex or --depex-file is required"};
  }
  image::WriteFileAtomically(O.Get("-o"), Code);
  std::printf("mkfv: %s: %zu bytes of dependency expression\n", O.Get("-o").c_str(), Code.size());
}

// Base and Size are passed to BuildVolume unchecked here. BlockSize keeps the 0x1000 default from
// VolumeShape unless --block-size is given.
void MakeVolume(const Options &O) {
  VolumeShape Shape;
  Shape.Base = ParseNumber("--base", O.Get("--base"));
  Shape.Size = ParseNumber("--size", O.Get("--size"));
  if (O.Has("--block-size")) {
    uint64_t Block = ParseNumber("--block-size", O.Get("--block-size"));
    // The field is a uint32_t, so values from 1 up to 0xFFFFFFFF are accepted. A value of 0 or
    // anything wider is refused rather than truncated.
    if (Block == 0 || Block > UINT32_MAX) {
      throw UsageError{"--block-size must be between 1 and 0xFFFFFFFF"};
    }
    Shape.BlockSize = (uint32_t)Block;
  }
  const std::string &Out = O.Get("-o");
  std::vector<std::pair<std::string, FfsFile>> Files;
  for (const std::string &Path : O.Files) {
    // Each input is parsed under its own path, so a Failure names the file that is wrong. Every
    // input is read before the volume is built.
    Files.emplace_back(Path, ParseFile(image::ReadFile(Path), Path));
  }
  std::vector<PlacedFile> Placed;
  // BuildVolume takes ownership of the parsed files and fills Placed with one entry per file it
  // reports.
  image::Bytes Volume = BuildVolume(Shape, std::move(Files), Placed);
  image::WriteFileAtomically(Out, Volume);
  std::printf("mkfv: %s: %s bytes at %s, %zu files\n", Out.c_str(), image::Hex(Shape.Size).c_str(),
              image::Hex(Shape.Base).c_str(), Placed.size());
  for (const PlacedFile &P : Placed) {
    std::printf("  %s  %s  %-16s %u bytes", image::Hex(P.Address).c_str(), FormatGuid(P.Name).c_str(),
                P.UiName.empty() ? "(no name)" : P.UiName.c_str(), P.Size);
    if (P.Rebased) {
      std::printf(", TE image based at %s, entry %s", image::Hex(P.ImageBase).c_str(), image::Hex(P.Entry).c_str());
    }
    std::printf("\n");
  }
}

} // namespace

int main(int Argc, char **Argv) {
  CLI::App App{"Makes firmware files, dependency expressions and firmware volumes for a platform build.", "mkfv"};
  App.footer(std::string(kUsage) + kExitCodes);
  // Exactly one command must be given. This is why the else branch below can assume fv.
  App.require_subcommand(1);
  App.set_version_flag("--version", [] { return VersionLine("mkfv"); }, "print the version and exit");
  // The option callbacks write into O, so O must outlive App.parse.
  Options O;
  CLI::App *File = App.add_subcommand("ffs", "a PEIM or DXE driver file");
  AddOptions(*File, O,
             {{"--type", "peim or driver"},
              {"--guid", "the file's GUID"},
              {"--name", "the UI name"},
              {"--version", "the version text"},
              {"--build", "the 16-bit build number"},
              {"--depex", "the dependency expression"},
              {"--depex-file", "a file holding it (- reads standard input)"},
              {"--image", "the TE (peim) or PE32+ (driver) image (- reads standard input)"},
              {"-o", "the file to write"}});
  CLI::App *Expression = App.add_subcommand("depex", "a dependency expression alone");
  AddOptions(*Expression, O,
             {{"--type", "pei or dxe"},
              {"--depex", "the dependency expression"},
              {"--depex-file", "a file holding it (- reads standard input)"},
              {"-o", "the file to write"}});
  CLI::App *Volume = App.add_subcommand("fv", "a firmware volume holding firmware files");
  AddOptions(*Volume, O,
             {{"--base", "the volume's address"},
              {"--size", "its size"},
              {"--block-size", "its block size (default 4K)"},
              {"-o", "the file to write"}});
  // Positional arguments go straight into O.Files, not into Values.
  Volume->add_option("files", O.Files, "the firmware files, in order (- reads one from standard input)");
  const std::vector<CLI::App *> Commands = {File, Expression, Volume};
  for (CLI::App *Command : Commands) {
    Command->footer(kExitCodes);
  }
  // A word where the command goes that names none: say which word.
  if (Argc > 1 && Argv[1][0] != '-' &&
      std::none_of(Commands.begin(), Commands.end(), [&](CLI::App *C) { return C->get_name() == Argv[1]; })) {
    // This check runs before CLI11 parses the line. Words that start with '-', such as --help, are
    // left for CLI11.
    std::fprintf(stderr, "mkfv: error: unknown command '%s': the commands are ffs, depex and fv (see mkfv --help)\n",
                 Argv[1]);
    return 2;
  }
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    // App.exit prints the help, the version or the parse error. Help and version give 0, and every
    // other parse error becomes exit code 2.
    return App.exit(Error) == 0 ? 0 : 2;
  }
  try {
    // A missing -o is not reported here; the command reports it later through Get. This call only
    // makes "-" fail before any input is read.
    if (O.Has("-o")) {
      O.Get("-o"); // refuses "-" before any input is read
    }
    // A CLI11 subcommand converts to true when it was the one parsed.
    if (*File) {
      MakeFile(O);
    } else if (*Expression) {
      MakeDepex(O);
    } else {
      MakeVolume(O);
    }
    return 0;
  } catch (const UsageError &E) {
    // Command-line mistakes point the user to the help and return 2.
    std::fprintf(stderr, "mkfv: error: %s (see mkfv --help)\n", E.What.c_str());
    return 2;
  } catch (const Failure &F) {
    // The Failure message already names the file at fault, so no help pointer is added; the exit
    // code is 1.
    std::fprintf(stderr, "mkfv: error: %s\n", F.What.c_str());
    return 1;
  }
}
