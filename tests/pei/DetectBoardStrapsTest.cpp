// Strap detection on the virtual board: the BMC retry, the strap fields in
// the five tokens, and every way the detection stops early.
#include "PeiFixture.h"

#include <cstdio>

namespace {

using TokenList = std::vector<std::pair<uint64_t, uint64_t>>;

class DetectBoardStrapsTest : public PeiFixture {
protected:
  void InstallAll() { Install({"pcdPpi", "smbus2Ppi", "stallPpi", "bmcTransportPpi", "boardI2cPpi"}); }
  // Detect calls DetectBoardStraps directly, with the fixture's PEI services and null notify
  // descriptor and PPI arguments; the last test in this file reaches the same routine through the
  // entry's notification instead.
  EFI_STATUS Detect() { return DetectBoardStraps(Services(), nullptr, nullptr); }
};

// One row of the strap table: the two strap bytes described to the virtual board, then the five
// token values expected, in the order the routine writes them.
struct DetectCase {
  uint8_t A, B;
  uint64_t BoardId, Strap444, Strap445, Strap440, Strap441;
};

class StrapTableTest : public DetectBoardStrapsTest, public ::testing::WithParamInterface<DetectCase> {};

// TokenWrites is an ordered list, so this checks the write order as well as the values; a missing,
// extra or reordered write fails the comparison.
TEST_P(StrapTableTest, StrapBytesBecomeTheFiveTokensInOrder) {
  const DetectCase &C = GetParam();
  // The row's bytes go into the description as decimal numbers, while other tests give them as hex
  // strings such as "0x37", which the description parser also takes.
  Describe("{\"straps\": {\"a\": " + std::to_string(C.A) + ", \"b\": " + std::to_string(C.B) + "}}");
  InstallAll();
  EXPECT_EQ(Detect(), EFI_SUCCESS);
  EXPECT_EQ(TokenWrites(), (TokenList{{PcdBoardId, C.BoardId},
                                      {PcdStrap444, C.Strap444},
                                      {PcdStrap445, C.Strap445},
                                      {PcdStrap440, C.Strap440},
                                      {PcdStrap441, C.Strap441}}));
  // Detection leaves the multiplexer at 0x10 after reading the straps, and the channel table
  // hand-off later sets it back to 0, as the boot test checks.
  EXPECT_EQ(B.Pei.Platform.Mux, 0x10) << "the multiplexer is left on channel 4";
}

// Each row is named from its two bytes in hex, so the first row becomes A01BC5 and a failure shows
// which strap bytes it used.
INSTANTIATE_TEST_SUITE_P(Straps, StrapTableTest,
                         ::testing::Values(DetectCase{0x01, 0xC5, 8, 5, 0, 3, 0}, DetectCase{0x0E, 0x9A, 7, 2, 3, 2, 0},
                                           DetectCase{0x37, 0xFF, 14, 7, 7, 3, 3}, DetectCase{0x10, 0x00, 0, 0, 0, 0, 2},
                                           DetectCase{0x20, 0xC5, 0, 5, 0, 3, 1}, DetectCase{0x00, 0x00, 0, 0, 0, 0, 0},
                                           DetectCase{0xCB, 0x2C, 13, 4, 5, 0, 0}),
                         [](const auto &Info) {
                           // A uint8_t printed with %02X takes at most two digits, so "A", two
                           // digits, "B", two digits and the terminator fit in 16 bytes and
                           // snprintf never truncates.
                           char Name[16];
                           std::snprintf(Name, sizeof Name, "A%02XB%02X", Info.param.A, Info.param.B);
                           return std::string(Name);
                         });

// A BMC that answers on the first attempt gives one SendCommand and no stall; the expected text
// pins the request bytes and the 10 bytes of room offered for the answer.
TEST_F(DetectBoardStrapsTest, BmcAnsweringAtOnceCostsNoStall) {
  Describe(R"({"straps": {"a": 3}})");
  InstallAll();
  Detect();
  auto Attempts = CallsOf("BmcTransportPpi.SendCommand");
  ASSERT_EQ(Attempts.size(), 1u);
  EXPECT_NE(Attempts[0].find("netfn 0x06, LUN 0, command 0x52, request 05 E2 01 00, room 10 -> count 1"),
            std::string::npos)
      << Attempts[0];
  EXPECT_EQ(StallCount(), 0u);
  EXPECT_EQ(B.Pcd.Get(PcdBoardId), 12u);
}

// Name is the test suffix, Bmc the JSON for the description's bmc object, and Attempts the number
// of SendCommand calls the case expects.
struct BmcCase {
  const char *Name;
  const char *Bmc;
  unsigned Attempts;
};

class BmcRetryTest : public DetectBoardStrapsTest, public ::testing::WithParamInterface<BmcCase> {};

TEST_P(BmcRetryTest, EachFailedAttemptStallsThenDetectionGoesOn) {
  Describe(std::string("{\"straps\": {\"a\": 14, \"b\": 5}, \"bmc\": ") + GetParam().Bmc + "}");
  InstallAll();
  EXPECT_EQ(Detect(), EFI_SUCCESS);
  auto Attempts = CallsOf("BmcTransportPpi.SendCommand");
  ASSERT_EQ(Attempts.size(), GetParam().Attempts);
  // Ten attempts is the cap, so with fewer the last attempt must have succeeded, and with exactly
  // ten the log of the tenth tells whether it got its one-byte answer. A success costs no stall,
  // so NeverAnswers expects 10 attempts and 10 stalls, and ErrorThenAnswer expects 4 attempts and
  // 3 stalls.
  bool Succeeded = GetParam().Attempts < 10 || Attempts.back().find("count 1: EFI_SUCCESS") != std::string::npos;
  EXPECT_EQ(StallCount(), GetParam().Attempts - (Succeeded ? 1 : 0));
  // Each stall is 100000 microseconds, so ten failed attempts cost 10 × 100000 = 1000000 us, the
  // figure the one-second test checks.
  for (const sim::Event &E : B.Log.Of(sim::EventKind::Stall)) {
    EXPECT_EQ(E.Value, 100000u);
  }
  // Every attempt offers the whole response buffer, whatever the one before
  // it left in the count.
  for (const std::string &Attempt : Attempts) {
    // The trailing space keeps a larger room, such as 100, from matching.
    EXPECT_NE(Attempt.find("room 10 "), std::string::npos) << Attempt;
  }
  EXPECT_EQ(B.Pcd.Get(PcdBoardId), 7u) << "straps are read whatever the BMC did";
  EXPECT_EQ(B.Pcd.Get(PcdStrap444), 5u);
}

// CountTwoIsAFailure shows that a success status with a count other than 1 still counts as a
// failed attempt; AnswersTooMuch makes every answer three bytes long, so all ten attempts fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, BmcRetryTest,
    ::testing::Values(
        BmcCase{"CountTwoIsAFailure", R"({"failures": 1, "failStatus": "EFI_SUCCESS", "failCount": 2})", 2},
        BmcCase{"ErrorThenAnswer", R"({"failures": 3, "failStatus": "EFI_TIMEOUT"})", 4},
        // A failed attempt that returns a count of 0 must not leave the
        // next one without room for its answer.
        BmcCase{"ZeroCountDoesNotStarveTheRetry", R"({"failures": 1, "failStatus": "EFI_DEVICE_ERROR", "failCount": 0})",
                2},
        BmcCase{"NeverAnswers", R"({"failures": 100})", 10},
        BmcCase{"AnswersTooMuch", R"({"answerCount": 3})", 10}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DetectBoardStrapsTest, BmcNeverSucceedingCostsOneSecond) {
  Describe(R"({"bmc": {"failures": 1000}})");
  InstallAll();
  // The elapsed virtual time must equal the ten 100000-us stalls exactly, so nothing else in this
  // run is expected to move the clock.
  uint64_t Start = B.TimeUs();
  Detect();
  EXPECT_EQ(B.TimeUs() - Start, 1000000u);
  EXPECT_EQ(StallCount(), 10u);
}

struct MissingCase {
  const char *Name;
  std::vector<const char *> Installed;
};

class MissingPpiTest : public DetectBoardStrapsTest, public ::testing::WithParamInterface<MissingCase> {};

// Each case leaves out one of smbus2Ppi, stallPpi or bmcTransportPpi. The routine then returns
// EFI_NOT_FOUND before calling the BMC or the I2C PPI, and it writes no token, even though straps
// of 255 would give nonzero values.
TEST_P(MissingPpiTest, MissingPrerequisiteStopsEverything) {
  Describe(R"({"straps": {"a": 255, "b": 255}})");
  for (const char *Name : GetParam().Installed) {
    B.Pei.Platform.Install(Name);
  }
  EXPECT_EQ(Detect(), EFI_NOT_FOUND);
  EXPECT_TRUE(CallsOf("BmcTransportPpi").empty());
  EXPECT_TRUE(CallsOf("BoardI2cPpi").empty());
  EXPECT_TRUE(TokenWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingPpiTest,
                         ::testing::Values(MissingCase{"NoSmbus2", {"pcdPpi", "stallPpi", "bmcTransportPpi", "boardI2cPpi"}},
                                           MissingCase{"NoStall", {"pcdPpi", "smbus2Ppi", "bmcTransportPpi", "boardI2cPpi"}},
                                           MissingCase{"NoBmc", {"pcdPpi", "smbus2Ppi", "stallPpi", "boardI2cPpi"}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The I2C PPI is looked up only after the BMC step, so the BMC is still called once before
// EFI_NOT_FOUND comes back with no token written.
TEST_F(DetectBoardStrapsTest, MissingI2cPpiAfterTheBmcReturnsItsError) {
  Install({"pcdPpi", "smbus2Ppi", "stallPpi", "bmcTransportPpi"});
  EXPECT_EQ(Detect(), EFI_NOT_FOUND);
  EXPECT_EQ(CallsOf("BmcTransportPpi").size(), 1u);
  EXPECT_TRUE(TokenWrites().empty());
}

// The write to device 0x71 fails, so its status is returned at once and no strap byte is read.
TEST_F(DetectBoardStrapsTest, FailedMultiplexerWriteReturnsItsErrorBeforeAnyRead) {
  Describe(R"({"straps": {"a": 1}, "i2c": {"failWrite": ["0x71"], "failStatus": "EFI_TIMEOUT"}})");
  InstallAll();
  EXPECT_EQ(Detect(), EFI_TIMEOUT);
  EXPECT_TRUE(CallsOf("BoardI2cPpi.Read").empty());
  EXPECT_TRUE(TokenWrites().empty());
}

TEST_F(DetectBoardStrapsTest, UnreadableByteALeavesTokens4And441Alone) {
  // Token 441 has no source when byte A cannot be read, so it keeps the value
  // the platform gave it instead of a made-up 0.
  Describe(R"({"straps": {"a": "0x37", "b": "0x9A"}, "i2c": {"failRead": ["0x39"]}})");
  InstallAll();
  // The preset value lets the test tell a value left untouched from a write of 0.
  B.Pcd.Preset(PcdStrap441, 2);
  EXPECT_EQ(Detect(), EFI_SUCCESS);
  // With byte A unreadable, the board ID and token 441 are skipped; the three tokens still written
  // are the ones byte B alone feeds, in their usual order, and detection still returns
  // EFI_SUCCESS.
  EXPECT_EQ(TokenWrites(), (TokenList{{PcdStrap444, 2}, {PcdStrap445, 3}, {PcdStrap440, 2}}));
  EXPECT_EQ(B.Pcd.Get(PcdStrap441), 2u);
  EXPECT_EQ(CallsOf("BoardI2cPpi.Read").size(), 2u) << "byte B is still read";
}

// A failed read of byte B stops detection after the board ID, and the status of that read is
// returned.
TEST_F(DetectBoardStrapsTest, UnreadableByteBWritesOnlyTheBoardIdAndReturnsTheError) {
  Describe(R"({"straps": {"a": "0x0E", "b": "0xFF"}, "i2c": {"failRead": ["0x3A"], "failStatus": "EFI_DEVICE_ERROR"}})");
  InstallAll();
  EXPECT_EQ(Detect(), EFI_DEVICE_ERROR);
  EXPECT_EQ(TokenWrites(), (TokenList{{PcdBoardId, 7}}));
}

// This tests the virtual board rather than the routine: device 0x39 on bus 5 refuses reads until
// 0x10 is written to register 0 of device 0x71.
TEST_F(DetectBoardStrapsTest, StrapsAreReadOnlyBehindMultiplexerChannel4) {
  Describe(R"({"straps": {"a": "0x0E"}})");
  Install({"boardI2cPpi"});
  UINT8 Value = 0;
  const BoardI2cPpi &I2c = B.Pei.Platform.I2c;
  EXPECT_EQ(I2c.Read(B.Pei.PeiServices(), 5, 0x39, 0, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(I2c.Write(B.Pei.PeiServices(), 5, 0x71, 0, 0x10), EFI_SUCCESS);
  EXPECT_EQ(I2c.Read(B.Pei.PeiServices(), 5, 0x39, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x0E);
}

// This runs a whole PEI phase from a description, with the module's entry before most PPIs exist;
// DetectBoardStraps runs exactly once, when boardI2cPpi, the last in the sequence, is installed.
TEST_F(DetectBoardStrapsTest, RunsOnInstallationOfTheI2cPpiThroughTheEntrysNotification) {
  sim::BoardDescription D = sim::ParseBoardDescription(
      "t.json", R"({"pei": {"straps": {"a": "0x07", "b": "0x1E"},
                   "sequence": ["pcdPpi", "BoardConfigPei", "bmcTransportPpi", "smbus2Ppi", "stallPpi", "boardI2cPpi"]}})");
  sim::ApplyPeiDescription(D.Pei, B);
  sim::RunPeiPhase(B, D.Pei);
  EXPECT_EQ(B.Pcd.Get(PcdBoardId), 14u);
  EXPECT_EQ(B.Pcd.Get(PcdStrap444), 6u);
  EXPECT_EQ(B.Pcd.Get(PcdStrap445), 3u);
  auto Runs = B.Log.Of(sim::EventKind::NotifyRun);
  ASSERT_EQ(Runs.size(), 1u);
  EXPECT_EQ(Runs[0].Text, "DetectBoardStraps for BoardI2cPpi");
}

} // namespace
