// The fatal-error display: codes on the post-code ports, the agent query, the
// marquee of six values, and the P-state based step delay.
#include "support/DxeFixture.h"

#include "dxe/debug/FatalErrorHalt.h"

using sim::EventKind;

namespace {

class FatalErrorHaltTest : public DxeFixture {
protected:
  void SetUp() override {
    DxeFixture::SetUp();
    B.Msrs[0xC0010063] = 1;          // P-state 1
    B.Msrs[0xC0010065] = 0x0110;     // FID 0x10, divisor 1
  }
  std::vector<sim::Event> PostCodes() const { return Of(EventKind::PostCode); }
};

TEST_F(FatalErrorHaltTest, ShowsTheCodeAsAMarqueeAndTheBoardEndsTheRun) {
  EXPECT_TRUE(Stops([] { FatalErrorHalt(0x11223344); }, sim::BoardStop::Reason::Halt));
  auto Codes = PostCodes();
  ASSERT_GE(Codes.size(), 9u);
  EXPECT_EQ(Codes[0].A, 0xE0u);
  EXPECT_EQ(Codes[0].Width, 2u);
  EXPECT_EQ(Codes[0].Value, 0xDEADu);
  EXPECT_EQ(Codes[1].A, 0x80u);
  EXPECT_EQ(Codes[1].Width, 4u);
  EXPECT_EQ(Codes[1].Value, 0x11223344u);
  const uint32_t Cycle[] = {0x440000DE, 0x0000DEAD, 0x00DEAD11, 0xDEAD1122, 0xAD112233, 0x11223344};
  ASSERT_TRUE(B.Halted.has_value());
  ASSERT_EQ(B.Halted->Display.size(), 7u);
  for (int Step = 0; Step < 7; Step++) {
    EXPECT_EQ(B.Halted->Display[Step], Cycle[Step % 6]) << "step " << Step;
    EXPECT_EQ(Codes[2 + Step].Width, 4u);
  }
  auto Halts = Of(EventKind::Halt);
  ASSERT_EQ(Halts.size(), 1u);
  EXPECT_EQ(sim::Describe(Halts[0]).rfind("halted with code 0x11223344, display values 0x440000DE", 0), 0u);
}

TEST_F(FatalErrorHaltTest, CodeZeroShowsDeadThenZeros) {
  EXPECT_TRUE(Stops([] { FatalErrorHalt(0); }, sim::BoardStop::Reason::Halt));
  EXPECT_EQ(PostCodes()[1].Value, 0u);
  std::vector<uint8_t> LowBytes;
  for (uint32_t Value : B.Halted->Display) {
    LowBytes.push_back((uint8_t)Value);
  }
  EXPECT_EQ(LowBytes, (std::vector<uint8_t>{0xDE, 0xAD, 0, 0, 0, 0, 0xDE}));
}

TEST_F(FatalErrorHaltTest, AnAnsweringAgentTakesOverAfterTwoWrites) {
  for (uint16_t Answer : {1, 0x8000, 0xFFFF}) {
    B.Log.Clear();
    B.DebugAgentAnswer = Answer;
    EXPECT_EQ(FatalErrorHalt(0x90869), FALSE);
    auto Codes = PostCodes();
    ASSERT_EQ(Codes.size(), 2u);
    EXPECT_EQ(Codes[0].Value, 0xDEADu);
    EXPECT_EQ(Codes[1].Value, 0x90869u);
  }
}

TEST_F(FatalErrorHaltTest, AnAnswerOfZeroMeansNoAgent) {
  B.DebugAgentAnswer = 0;
  EXPECT_TRUE(Stops([] { FatalErrorHalt(7); }, sim::BoardStop::Reason::Halt));
}

TEST_F(FatalErrorHaltTest, StepDelayFollowsTheCurrentPState) {
  struct Case {
    uint64_t Definition;
    uint64_t Ticks;
  } Cases[] = {
      {0x0110, 16ull * 200000000 * 2500000 / 1000000}, // FID 16, divisor 1
      {0x0310, 16ull * 200000000 / 3 * 2500000 / 1000000}, // each division truncates in turn
      {0x0010, 16ull * 200000000 * 2500000 / 1000000},     // divisor 0 counts as 1
      {0x0100, 0},                         // FID 0: the step ends at the next tick
  };
  B.PauseTicks = 1000;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Definition);
    B.Msrs[0xC0010065] = C.Definition;
    B.Ticks = 5;
    FatalDisplayStepDelay();
    EXPECT_GT(B.Ticks, 5 + C.Ticks);
    EXPECT_LE(B.Ticks, 5 + C.Ticks + B.PauseTicks);
  }
  // The P-state index, bits 2-0 of the status register, selects the
  // definition register of that state, for all eight states: each state's
  // register holds its own FID, so a wrong register shows as a wrong delay.
  for (uint64_t PState = 0; PState < 8; PState++) {
    SCOPED_TRACE("P-state " + std::to_string(PState));
    for (uint32_t State = 0; State < 8; State++) {
      B.Msrs[0xC0010064 + State] = 0x0100 | (State + 1); // divisor 1, FID state + 1
    }
    B.Msrs[0xC0010063] = 0xF8 | PState; // only bits 2-0 count
    B.Ticks = 0;
    FatalDisplayStepDelay();
    const uint64_t Ticks = (PState + 1) * 200000000 * 2500000 / 1000000;
    EXPECT_GT(B.Ticks, Ticks);
    EXPECT_LE(B.Ticks, Ticks + B.PauseTicks);
  }
}

} // namespace
