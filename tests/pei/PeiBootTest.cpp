// One boot of a described board is PEI, then DXE: the tokens the PEI module
// writes from the straps are the ones the DXE phase reads.
#include "PeiFixture.h"

namespace {

// A board description file and the board ID its straps should give.
struct StrapBoard {
  const char *File;
  uint64_t BoardId;
};

class StrapBoardTest : public ::testing::TestWithParam<StrapBoard> {};

// Runs a full boot of the described board and walks the first board's event log in order.
TEST_P(StrapBoardTest, BootsThroughPeiIntoDxeWithTheStrapTokens) {
  sim::Runner Run(sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/" + GetParam().File));
  std::vector<sim::BootRecord> Boots = Run.Run();
  ASSERT_FALSE(Boots.empty());
  sim::Board &B = *Run.Boards().front();

  // PEI wrote the board identifier before the DXE phase began.
  bool InDxe = false, WroteBoardId = false;
  // Because the log is in event order, InDxe is set for every event after the DXE start: a token 4
  // write after that point fails, and a token 4 read after it must see the value PEI wrote.
  for (const sim::Event &E : B.Log.All()) {
    if (E.Kind == sim::EventKind::Phase && E.Text == sim::kPhaseDxeStartup) {
      InDxe = true;
    }
    if (E.Kind == sim::EventKind::TokenWrite && E.A == PcdBoardId) {
      EXPECT_FALSE(InDxe) << "token 4 written after DXE started";
      EXPECT_EQ(E.Text, "PEI");
      EXPECT_EQ(E.Value, GetParam().BoardId);
      WroteBoardId = true;
    }
    // Whatever DXE reads of token 4 is what PEI wrote.
    if (InDxe && E.Kind == sim::EventKind::TokenRead && E.A == PcdBoardId) {
      EXPECT_EQ(E.Value, GetParam().BoardId);
    }
  }
  EXPECT_TRUE(InDxe);
  EXPECT_TRUE(WroteBoardId);
  // The board stays attached for the rest of the test while the DXE-side PCD protocol and the PEI
  // state are read.
  sim::AttachedBoard Attach(B);
  EXPECT_EQ(B.Pcd.Protocol.Get8(PcdBoardId), GetParam().BoardId) << "the DXE protocol reads the PEI value";
  EXPECT_NE(B.Pei.Find(gBoardHooksPpiGuid), nullptr);
  EXPECT_EQ(B.Pei.Platform.Mux, 0x00) << "the hand-off released the multiplexer";
}

INSTANTIATE_TEST_SUITE_P(Boards, StrapBoardTest,
                         ::testing::Values(StrapBoard{"straps-board7.json", 7}, StrapBoard{"straps-board8.json", 8},
                                           StrapBoard{"straps-board12.json", 12},
                                           StrapBoard{"straps-board13.json", 13},
                                           StrapBoard{"straps-board14.json", 14}),
                         [](const auto &Info) { return "Board" + std::to_string(Info.param.BoardId); });

// A description without a pei key runs no PEI phase, so no PPI is recorded or installed.
TEST(PeiBootTest, BoardWithoutPeiSectionRunsNoPeiPhase) {
  sim::Runner Run(sim::ParseBoardDescription("b.json", R"({"name": "dxe only", "tokens": {"PcdBoardId": 13}})"));
  Run.Run();
  const sim::Board &B = *Run.Boards().front();
  EXPECT_TRUE(B.Pei.Ppis().empty());
  EXPECT_TRUE(B.Log.Of(sim::EventKind::PpiInstalled).empty());
}

// The preset tokens 2 and 1 are overwritten by the strap values, and Setup byte 3999 = 1 gives
// token 499 the value 0xFF, read on the DXE side.
TEST(PeiBootTest, PeiTokensCrossIntoDxeOverPresetValues) {
  sim::Runner Run(sim::ParseBoardDescription(
      "b.json", R"({"tokens": {"PcdBoardId": 2, "PcdStrap444": 1},
                   "pei": {"straps": {"a": "0x0B", "b": "0x2E"}, "setup": {"bytes": {"3999": 1}}}})"));
  Run.Run();
  sim::Board &B = *Run.Boards().front();
  sim::AttachedBoard Attach(B);
  EXPECT_EQ(B.Pcd.Protocol.Get8(PcdBoardId), 13u);
  EXPECT_EQ(B.Pcd.Protocol.Get8(PcdStrap444), 6u);
  EXPECT_EQ(B.Pcd.Protocol.Get8(PcdStrap445), 5u);
  EXPECT_EQ(B.Pcd.Protocol.Get64(PcdSetupOption499), 0xFFu);
}

} // namespace
