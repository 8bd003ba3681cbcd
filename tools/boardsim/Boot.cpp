// Booting a board for the CLI.
#include "Boot.h"

namespace boardsim {

extern const char kDefaultBoardJson[];
const char kBuiltInLabel[] = "(built-in default board)";

BoardSource LoadBoard(const std::string &File) { return {File, sim::LoadBoardDescription(File)}; }

BoardSource BuiltInBoard() { return {kBuiltInLabel, sim::ParseBoardDescription(kBuiltInLabel, kDefaultBoardJson)}; }

BootOptions ImageBoot(const std::string &PeiImage, const std::string &DxeImage, emu::ExecutionObserver *Watcher) {
  emu::ImageOptions Options = emu::DefaultImageOptions();
  Options.Watcher = Watcher;
  if (!PeiImage.empty()) {
    Options.PeiImage = PeiImage;
  }
  if (!DxeImage.empty()) {
    Options.DxeImage = DxeImage;
  }
  return {std::make_shared<const emu::ImageSet>(Options)};
}

BootRun BootBoard(const sim::BoardDescription &D, const BootOptions &Options) {
  auto Runner = std::make_shared<sim::Runner>(D);
  if (std::shared_ptr<const emu::ImageSet> Images = Options.Images) {
    Runner->Way = [Images](sim::Board &B) { return Images->WayFor(B); };
  }
  BootRun Run;
  Run.Boots = Runner->Run();
  for (const auto &B : Runner->Boards()) {
    Run.Boards.push_back(B.get());
  }
  Run.Owner = Runner;
  return Run;
}

} // namespace boardsim
