// What the virtual board does with board files at the edges of the format:
// DR3 and BAR 0 as the file sets them, post codes on a moved post-code port, waits in C
// notation, a virtual clock that never wraps, HOBs without data and BAR
// memory the board has no RAM for.
#include "sim/Hob.h"
#include "sim/Pci.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

sim::Runner Boot(const std::string &Json) {
  sim::Runner R(sim::ParseBoardDescription("board.json", Json));
  R.Run();
  return R;
}

TEST(BoardFileEdges, ADebugTrapBufferSetsDr3OnlyWhereTheFileDoesNot) {
  const struct {
    const char *Cpu;
    uint64_t Dr3;
  } Cases[] = {{"", 1}, {R"(, "cpu": {"dr3": 0})", 0}, {R"(, "cpu": {"dr3": "0x20"})", 0x20}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Cpu);
    sim::BoardDescription D = sim::ParseBoardDescription(
        "board.json", std::string(R"({"debug": {"debugTrapBuffer": {"capacity": 32}})") + Case.Cpu + "}");
    EXPECT_EQ(D.Dr[3], Case.Dr3);
  }
}

TEST(BoardFileEdges, AMacGivesBar0MemoryOnlyWhereTheFileSetsNoBar0) {
  const struct {
    const char *Bar0;
    const char *Expected;
  } Cases[] = {{"", "mem32"}, {R"(, "bar0": "none")", "none"}, {R"(, "bar0": "io")", "io"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Bar0);
    std::string Function = R"({"at": "5:00.0", "id": "0x15218086", "mac": "00 11 22 33 44 55")";
    sim::BoardDescription D =
        sim::ParseBoardDescription("board.json", R"({"pci": {"functions": [)" + Function + Case.Bar0 + "}]}}");
    EXPECT_EQ(D.Pci.Functions.at(0).Bar0, Case.Expected);
  }
}

TEST(BoardFileEdges, PostCodesOnAMovedPortAreTracedAsPostCodes) {
  sim::Runner R(sim::LoadBoardDescription(TEST_BOARDS_DIR "/boots-post-code-port-moved.json"));
  R.Run();
  unsigned PostCodes = 0;
  for (const sim::Event &E : R.Boards()[0]->Log.All()) {
    if (E.A == 0x84) {
      EXPECT_NE(E.Kind, sim::EventKind::PortWrite) << sim::Describe(E);
      PostCodes += E.Kind == sim::EventKind::PostCode ? 1 : 0;
    }
  }
  EXPECT_GT(PostCodes, 2u);
  unsigned Frames = 0;
  for (const sim::Event &E : R.Boards()[0]->Log.Of(sim::EventKind::DebugText)) {
    Frames += E.Text == "post code 0x84" ? 1 : 0;
  }
  EXPECT_GT(Frames, 0u);
}

TEST(BoardFileEdges, AWaitInCNotationLetsThatMuchTimePass) {
  sim::Runner R = Boot(R"({"platform": [{"action": "wait", "us": "0x10"}, {"action": "wait", "us": "1_000"}]})");
  EXPECT_EQ(R.Boards()[0]->TimeUs(), 0x10u + 1000u);
}

// The time-stamp counter stops at its end instead of wrapping: a step of
// exactly 2^64 ticks used to leave the time where it was.
TEST(BoardFileEdges, VirtualTimeNeverRunsBackwardsOrStands) {
  sim::Board B;
  B.TscPerUs = 2;
  B.AdvanceUs(5);
  B.AdvanceUs(1ull << 63);
  EXPECT_EQ(B.Ticks, UINT64_MAX);
  EXPECT_EQ(B.TimeUs(), UINT64_MAX / 2);
  B.Pause();
  B.AdvanceUs(UINT64_MAX);
  EXPECT_EQ(B.Ticks, UINT64_MAX);
}

TEST(BoardFileEdges, AGuidHobWithoutDataIsJustItsHeader) {
  sim::BoardDescription D =
      sim::ParseBoardDescription("board.json", R"({"hobs": [{"guid": "12345678-1234-1234-1234-123456789ABC"}]})");
  ASSERT_EQ(D.Hobs.size(), 1u);
  EXPECT_TRUE(D.Hobs[0].Data.empty());
  sim::Board B;
  const auto *List = static_cast<const EFI_HOB_GUID_TYPE *>(sim::BuildHobList(B.Ram, D.Hobs));
  EXPECT_EQ(List->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE));
  const auto *End = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(List + 1);
  EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_NE(sim::BuildHobList(B.Ram, {}, false), nullptr) << "an empty list without an end";
  EXPECT_EQ(Boot(R"({"hobs": [{"guid": "12345678-1234-1234-1234-123456789ABC"}]})").Boards().size(), 1u);
}

// Without board RAM to put behind it, a memory BAR 0 stays unassigned rather
// than pointing the firmware's loads at nothing.
TEST(BoardFileEdges, AMemoryBarWithoutBoardRamStaysUnassigned) {
  sim::Board B;
  sim::PciModel &Pci = sim::PciOf(B);
  sim::PciFunctionModel &F = Pci.AddFunction(5, 0, 0, 0x15218086, 0x020000);
  ASSERT_NE(Pci.AddMemoryBar(F, false), nullptr);
  EXPECT_NE(F.Read(0x10, 4), 0u);
  while (B.Ram.Allocate(1u << 20) != nullptr) {
  }
  EXPECT_EQ(Pci.AddMemoryBar(F, true), nullptr);
  EXPECT_EQ(F.Read(0x10, 4), 0u);
}

} // namespace
