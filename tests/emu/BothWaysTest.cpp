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

// The boards that hold a device at its documented bound: each wait makes
// exactly the number of reads the firmware allows, both ways, and the boot
// still completes with the images.
struct LimitCase {
  const char *Board;
  sim::EventKind Kind;
  uint64_t Address;
  uint64_t Count; // reads in one run
  size_t Runs;    // runs of that length in the boot
};

class WaitsAtTheirLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WaitsAtTheirLimits, MakeTheDocumentedNumberOfReadsBothWays) {
  const LimitCase &C = GetParam();
  sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/" + C.Board + ".json");
  for (const emu::ImageSet *Images : {(const emu::ImageSet *)nullptr, &emutest::Shipped()}) {
    emutest::BootRun Run = emutest::Boot(D, Images);
    ASSERT_EQ(Run.Boots.back().How, sim::BootRecord::End::Completed) << (Images ? "images" : "host");
    size_t Runs = 0;
    for (const sim::Event &E : Run.Raw.back()) {
      Runs += E.Kind == C.Kind && E.A == C.Address && E.Count == C.Count;
    }
    EXPECT_EQ(Runs, C.Runs) << (Images ? "images" : "host");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, WaitsAtTheirLimits,
    ::testing::Values(
        // Two messages; each legacy wait for an empty transmitter gives up.
        LimitCase{"limits-legacy-serial-timeout", sim::EventKind::PortRead, 0x3FD, 65535, 2},
        // Two messages of two 16-byte bursts, each wait set on its last read.
        LimitCase{"limits-legacy-serial-last-read", sim::EventKind::PortRead, 0x3FD, 65534, 4},
        // 94 characters (three messages of 33, 30 and 31 on the wire) of 1,999
        // busy reads and the one that finds room.
        LimitCase{"limits-mmio-serial-last-read", sim::EventKind::MmioRead, 0xFEDC9014, 1999, 94},
        // The 2,000 reads of each character give up, back to back: 33 and 30 characters.
        LimitCase{"limits-mmio-serial-timeout", sim::EventKind::MmioRead, 0xFEDC9014, 33 * 2000, 1},
        // The longest legitimate run of identical accesses (docs/image-runner.md):
        // the serial channel's 2,000 reads for each of 33 characters, then the
        // legacy channel's 65,535, all of one line status register; the images
        // still complete, under the runner's identical-access limit.
        LimitCase{"limits-serial-line-status-never", sim::EventKind::PortRead, 0x3FD, 33 * 2000 + 65535, 1},
        // The first VPD read of the controller at 5:00.0 gives up, each time it
        // is read: for device 1, and as the shared VPD of each of the four devices.
        LimitCase{"limits-vpd-timeout", sim::EventKind::MmioRead, 0xE0500062, 4096, 5},
        // The same five reads of whole images, 64 reads each, 4,095 busy polls each.
        LimitCase{"limits-vpd-last-poll", sim::EventKind::MmioRead, 0xE0500062, 4095, 64 * 5}),
    [](const auto &Info) {
      std::string Name = Info.param.Board;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

} // namespace
