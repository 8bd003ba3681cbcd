// The defaults docs/board-format.md gives: a board that leaves a key out
// boots as the page says it does. One row per key, each booting an otherwise
// empty board and looking at what the booted board holds.
#include "sim/Runner.h"

#include "sim/Board.h"
#include "sim/Description.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "arch/Seam.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

struct DefaultCase {
  const char *Key;     // the key left out
  const char *Default; // what the page says it is
  std::function<void(sim::Board &)> Holds;
};

size_t CountOf(const sim::Board &B, sim::EventKind Kind) { return B.Log.Of(Kind).size(); }

const DefaultCase kDefaults[] = {
    {"s3", "smmCommunication true: the SMM Communication protocol is installed",
     [](sim::Board &B) { EXPECT_NE(B.Dxe.Find(gEfiSmmCommunicationProtocolGuid), nullptr); }},
    {"pci", "the host bridge at 0:00.0; unlisted root complexes' bus ranges read 0",
     [](sim::Board &B) {
       sim::AttachedBoard Attach(B);
       EXPECT_EQ(MmioRead32(0xE0000000), 0x14501022u);
       for (uint32_t Index = 0; Index < 4; Index++) {
         MmioWrite32(0xE00000C0, 0);
         MmioWrite32(0xE00000C4, 0x1C0A0 + 4 * Index);
         EXPECT_EQ(MmioRead32(0xE00000C8), 0u) << "root complex " << Index;
       }
       EXPECT_EQ(MmioRead32(0xE0000000 + (5u << 20)), 0xFFFFFFFFu) << "unlisted functions read all ones";
     }},
    {"cpu", "MSRs read 0 except 0xC0010058 (0xE0000021); DR2, DR3, DR7, CR4 0; a 2000 MHz counter",
     [](sim::Board &B) {
       EXPECT_EQ(B.ReadMsr(0xC0010058), 0xE0000021u);
       EXPECT_EQ(B.ReadMsr(0xC0010063), 0u);
       EXPECT_EQ(B.TscPerUs, 2000u);
     }},
    {"tokens", "unwritten tokens read 0 (those PEI does not write)",
     [](sim::Board &B) {
       for (uint64_t Token : {PcdLanLocator1, PcdLanLocator2, PcdLanLocator3, PcdLanLocator4, PcdLanPortCount}) {
         EXPECT_EQ(B.Pcd.Get(Token), 0u) << "token " << Token;
       }
     }},
    {"pcdProtocol", "present", [](sim::Board &B) { EXPECT_NE(B.Dxe.Find(gPcdProtocolGuid), nullptr); }},
    {"setupItemControl", "present",
     [](sim::Board &B) { EXPECT_NE(B.Dxe.Find(gSetupItemControlProtocolGuid), nullptr); }},
    {"hobList", "present: the driver finds it and builds the heap buffer list",
     [](sim::Board &B) { EXPECT_NE(B.Dxe.Find(gHeapBufferListProtocolGuid), nullptr); }},
    {"platform", "installLateInitTrigger, installSmmReadyToLock, signalEndOfDxe (and showHeapBuffers)",
     [](sim::Board &B) {
       EXPECT_NE(B.Dxe.Find(gLateInitTriggerProtocolGuid), nullptr);
       EXPECT_NE(B.Dxe.Find(gEfiDxeSmmReadyToLockProtocolGuid), nullptr);
       bool EndOfDxe = false;
       for (const sim::Event &E : B.Log.Of(sim::EventKind::Note)) {
         EndOfDxe = EndOfDxe || E.Text.find("signal the end-of-DXE event group") != std::string::npos;
       }
       EXPECT_TRUE(EndOfDxe);
     }},
    {"debug", "debug output off: no text on any channel",
     [](sim::Board &B) { EXPECT_EQ(CountOf(B, sim::EventKind::DebugText), 0u); }},
    {"cmos", "CMOS bytes 0", [](sim::Board &B) { EXPECT_EQ(B.Cmos[0x58], 0u); }},
    {"pei", "DXE only: no PPI is installed",
     [](sim::Board &B) { EXPECT_EQ(CountOf(B, sim::EventKind::PpiInstalled), 0u); }},
};

std::string DefaultBoardText() {
  std::ifstream In(std::string(BOARDS_DIR) + "/default.json");
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TEST(BoardDefaults, ABoardWithoutAKeyBootsWithItsDocumentedDefault) {
  // Each key is left out of an empty board and out of the default board,
  // which sets most of the others, so that no default hides behind another.
  nlohmann::json Full = nlohmann::json::parse(DefaultBoardText());
  for (const DefaultCase &Case : kDefaults) {
    nlohmann::json Without = Full;
    Without.erase(Case.Key);
    for (const std::string &Text : {std::string("{}"), Without.dump()}) {
      SCOPED_TRACE(std::string("without \"") + Case.Key + "\" (" + Case.Default + "), board " + Text.substr(0, 60));
      sim::BoardDescription D = sim::ParseBoardDescription("board.json", Text);
      sim::Runner R(D);
      std::vector<sim::BootRecord> Boots = R.Run();
      ASSERT_FALSE(Boots.empty());
      if (Text == "{}") {
        EXPECT_EQ(Boots.back().How, sim::BootRecord::End::Completed); // the default board may halt without a key
      }
      Case.Holds(*R.Boards().back());
    }
  }
}

TEST(BoardDefaults, MaxBootsIsEightWithoutTheKey) {
  EXPECT_EQ(sim::ParseBoardDescription("board.json", "{}").MaxBoots, 8u);
}

} // namespace
