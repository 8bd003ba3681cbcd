// Booting a board for the CLI.
#include "Boot.h"

#include <iostream>

namespace boardsim {

extern const char kDefaultBoardJson[];
const char kBuiltInLabel[] = "(built-in default board)";

std::string ReadStream(std::istream &In, size_t Limit) {
  std::string Text;
  char Buffer[65536];
  while (Text.size() <= Limit && In.read(Buffer, sizeof Buffer).gcount() > 0) {
    Text.append(Buffer, (size_t)In.gcount());
  }
  return Text;
}

BoardSource LoadBoard(const std::string &File) {
  if (File == "-") {
    // Read past the cap by a little at most: the parser refuses the excess.
    return {File, sim::ParseBoardDescription(File, ReadStream(std::cin, sim::kMaxBoardFileBytes))};
  }
  return {File, sim::LoadBoardDescription(File)};
}

BoardSource BuiltInBoard() { return {kBuiltInLabel, sim::ParseBoardDescription(kBuiltInLabel, kDefaultBoardJson)}; }

BootOptions ImageBoot(const std::string &PeiImage, const std::string &DxeImage, std::shared_ptr<emu::GdbStub> Gdb,
                      emu::ExecutionObserver *Watcher) {
  emu::ImageOptions Options = emu::DefaultImageOptions();
  Options.Watcher = Watcher;
  if (!PeiImage.empty()) {
    Options.PeiImage = PeiImage;
  }
  if (!DxeImage.empty()) {
    Options.DxeImage = DxeImage;
  }
  if (Gdb) {
    Options.Observer = Gdb.get();
    Options.ObservePei = Gdb->Pei();
  }
  auto Images = std::make_shared<const emu::ImageSet>(Options);
  if (Gdb) {
    Gdb->UseImages(*Images);
  }
  return {Images, Gdb};
}

BootRun BootBoard(const sim::BoardDescription &D, const BootOptions &Options) {
  // A debugger given the PEI processor of a board that never runs the PEI
  // module would wait for a target that never starts: refused before the
  // stub waits for it.
  if (Options.Gdb && Options.Gdb->Pei() && !sim::DispatchesPeiModule(D.Pei)) {
    std::string Name = D.Name.empty() ? "(unnamed)" : D.Name;
    throw emu::GdbError("--gdb-cpu pei: board " + Name + " runs no PEI module (" +
                        (D.Pei.Present ? "its pei sequence does not dispatch BoardConfigPei"
                                       : "it has no pei section: its boot is DXE only") +
                        "): debug its DXE driver (--gdb-cpu dxe)");
  }
  std::shared_ptr<sim::Runner> Runner;
  auto Boot = [&] {
    if (Options.Restarted) {
      Options.Restarted();
    }
    Runner = std::make_shared<sim::Runner>(D);
    if (std::shared_ptr<const emu::ImageSet> Images = Options.Images) {
      Runner->Way = [Images](sim::Board &B) { return Images->WayFor(B); };
    }
    return Runner->Run();
  };
  BootRun Run;
  // Under a debugger the run may be booted again from its start (going back
  // in time); the last boot is the run.
  Run.Boots = Options.Gdb ? Options.Gdb->Run(Boot, D.Name.empty() ? "(unnamed)" : D.Name) : Boot();
  for (const auto &B : Runner->Boards()) {
    Run.Boards.push_back(B.get());
  }
  Run.Owner = Runner;
  return Run;
}

} // namespace boardsim
