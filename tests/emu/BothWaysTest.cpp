// Every board of the scenario suite, and every board file the robustness
// tests boot, gives the same trace with host-compiled firmware and with the
// images that ship: hardware accesses, service calls, tokens, Setup items and
// MAC lists, in the same order at the same times.
#include "ImageRunnerFixture.h"

#include <algorithm>
#include <filesystem>

namespace {

std::vector<std::string> BoardFiles() {
  std::vector<std::string> Files;
  for (const char *Directory : {BOARDS_DIR, TEST_BOARDS_DIR}) {
    for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
      std::string Name = Entry.path().filename().string();
      bool Boots = std::string(Directory) == BOARDS_DIR || Name.rfind("boots-", 0) == 0;
      if (Entry.path().extension() == ".json" && Boots) {
        Files.push_back(Entry.path().string());
      }
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

class BothWaysTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BothWaysTest, ImagesGiveTheHostTrace) {
  sim::BoardDescription D = sim::LoadBoardDescription(GetParam());
  emutest::BootRun Host = emutest::Boot(D, nullptr);
  emutest::BootRun Image = emutest::Boot(D, &emutest::Shipped());
  EXPECT_EQ(emutest::Difference(Host, Image), "");
  // Nothing the image did went unnoticed by the board.
  for (const auto &Trace : Image.Raw) {
    for (const sim::Event &E : Trace) {
      EXPECT_NE(E.Kind, sim::EventKind::ImageFault) << sim::Describe(E);
      EXPECT_NE(E.Kind, sim::EventKind::UnexpectedCall) << sim::Describe(E);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, BothWaysTest, ::testing::ValuesIn(BoardFiles()), [](const auto &Info) {
  std::string File = Info.param.substr(Info.param.rfind('/') + 1);
  std::string Name = File.substr(0, File.rfind('.'));
  std::replace_if(Name.begin(), Name.end(), [](char C) { return !std::isalnum((unsigned char)C); }, '_');
  return Name;
});

} // namespace
