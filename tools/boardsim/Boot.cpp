// Booting a board for the CLI.
#include "Boot.h"

namespace boardsim {

extern const char kDefaultBoardJson[];
const char kBuiltInLabel[] = "(built-in default board)";

BoardSource LoadBoard(const std::string &File) { return {File, sim::LoadBoardDescription(File)}; }

BoardSource BuiltInBoard() { return {kBuiltInLabel, sim::ParseBoardDescription(kBuiltInLabel, kDefaultBoardJson)}; }

BootRun BootBoard(const sim::BoardDescription &D, const BootOptions &) {
  auto Runner = std::make_shared<sim::Runner>(D);
  BootRun Run;
  Run.Boots = Runner->Run();
  for (const auto &B : Runner->Boards()) {
    Run.Boards.push_back(B.get());
  }
  Run.Owner = Runner;
  return Run;
}

} // namespace boardsim
