// Expectations in board files: a bad `expect` section stops the file with its
// JSON path, and every kind of expectation that does not hold is reported
// with what was expected and what the boot showed.
#include "sim/Expect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadBoard(const std::string &Name) {
  // A missing file yields an empty string, which the JSON parse of the callers then rejects.
  std::ifstream In(std::string(BOARDS_DIR) + "/" + Name);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The default board's file with its expectations replaced.
sim::BoardDescription DefaultBoardExpecting(const std::string &Expect) {
  // The parsed document gets its "expect" key added or overwritten, then is dumped back, so
  // ParseBoardDescription validates the new section together with the rest of the board.
  nlohmann::json Doc = nlohmann::json::parse(ReadBoard("default.json"));
  Doc["expect"] = nlohmann::json::parse(Expect);
  return sim::ParseBoardDescription("default.json", Doc.dump());
}

std::vector<sim::ExpectFailure> Check(const sim::BoardDescription &D) {
  sim::Runner R(D);
  std::vector<sim::BootRecord> Boots = R.Run();
  // If the description carries no expectations, the EXPECT_TRUE records a failure. Without it, the
  // empty failure list returned here would let every caller's check pass without anything being
  // tested.
  std::optional<sim::Expectations> E = sim::ExpectationsOf(D);
  EXPECT_TRUE(E.has_value());
  return E ? sim::CheckExpectations(*E, Boots, R.Boards()) : std::vector<sim::ExpectFailure>{};
}

// Name becomes the instance's test-name suffix, Expect is the JSON placed after "expect", and Path
// is the exact JSON path the error must name.
struct BadExpectation {
  const char *Name;
  const char *Expect;
  const char *Path;
  const char *Expected; // a piece of the expectation text
};

class BadExpectTest : public ::testing::TestWithParam<BadExpectation> {};

TEST_P(BadExpectTest, StopsTheFileWithThePath) {
  const BadExpectation &Case = GetParam();
  try {
    // The case's text is wrapped as the whole board, so the only key present is "expect" and any
    // error comes from that section.
    sim::ParseBoardDescription("board.json", std::string("{\"expect\": ") + Case.Expect + "}");
    ADD_FAILURE() << "accepted";
  } catch (const sim::DescriptionError &Error) {
    EXPECT_EQ(Error.File, "board.json");
    EXPECT_EQ(Error.Path, Case.Path);
    EXPECT_NE(Error.Expected.find(Case.Expected), std::string::npos) << Error.Expected;
  }
}

// The name generator returns Case.Name, so it must hold only letters and digits for gtest to
// accept it. Among the cases, "UnknownKeyInABoot" shows that array elements are checked one boot
// each. "MisspeltChannel" shows that channel names must match the log's spelling, including the
// case of hex digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadExpectTest,
    ::testing::Values(BadExpectation{"NotAnObject", "3", "$.expect", "an object for the last boot"},
                      BadExpectation{"EmptyArray", "[]", "$.expect", "at least one"},
                      BadExpectation{"UnknownKey", "{\"ends\": \"reset\"}", "$.expect.ends", "one of the keys end,"},
                      BadExpectation{"UnknownKeyInABoot", "[{}, {\"tokenz\": {}}]", "$.expect[1].tokenz", "one of the keys"},
                      BadExpectation{"UnknownEnd", "{\"end\": \"crashed\"}", "$.expect.end", "\"completed\", \"reset\""},
                      BadExpectation{"UnknownToken", "{\"tokens\": {\"PcdBoardIdd\": 1}}", "$.expect.tokens.PcdBoardIdd",
                              "token name"},
                      BadExpectation{"TokenValue", "{\"tokens\": {\"4\": \"x\"}}", "$.expect.tokens.4", "unsigned number"},
                      BadExpectation{"HiddenItemsNotAList", "{\"hiddenItems\": 1837}", "$.expect.hiddenItems", "an array"},
                      BadExpectation{"HiddenItemTooLarge", "{\"hiddenItems\": [70000]}", "$.expect.hiddenItems[0]",
                              "no larger than 0xFFFF"},
                      BadExpectation{"MacBytes", "{\"macListA\": \"01 A\"}", "$.expect.macListA", "even number"},
                      BadExpectation{"CmosIndex", "{\"cmos\": {\"0x100\": 1}}", "$.expect.cmos.0x100", "CMOS index"},
                      BadExpectation{"DebugText", "{\"debugText\": {\"serial 0x3F8\": 5}}",
                              "$.expect.debugText.serial 0x3F8", "a string or an array of strings"},
                      BadExpectation{"SmmKey", "{\"smmMessage\": {\"lenght\": 16}}", "$.expect.smmMessage.lenght",
                              "one of the keys"},
                      BadExpectation{"SmmRecordToken", "{\"smmMessage\": {\"record\": \"PcdNothing\"}}",
                              "$.expect.smmMessage.record", "token name"},
                      BadExpectation{"LogLine", "{\"log\": [\"a\", 2]}", "$.expect.log[1]", "a string"},
                      BadExpectation{"MisspeltChannel", "{\"debugText\": {\"serial 0x3f8\": \"x\"}}",
                              "$.expect.debugText.serial 0x3f8", "a channel as the log names it"},
                      BadExpectation{"UnknownChannel", "{\"debugText\": {\"uart\": \"x\"}}", "$.expect.debugText.uart",
                              "\"debug trap\""},
                      BadExpectation{"PostCodeWithoutPort", "{\"debugText\": {\"post code\": \"x\"}}",
                              "$.expect.debugText.post code", "\"post code 0x...\""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Expectations, WhatTheDefaultBoardDoesHolds) {
  // Every kind of expectation, each true of the default board.
  EXPECT_TRUE(Check(DefaultBoardExpecting(R"({
      "end": "completed",
      "tokens": {"PcdBoardId": 13, "444": 6, "PcdStrap445": "0x5"},
      "hiddenItems": [1837, 1839, 1841, 1843, 1845, 1847, 1849, 1847, 1849, 1817, 1818],
      "macListA": "01 A0 36 9F 00 10 00",
      "macListB": "03 A0 36 9F 00 10 01 A0 36 9F 00 10 00 A0 36 9F 00 10 01",
      "cmos": {"0x58": 0},
      "smmMessage": {"size": 40, "guid": "5C4061F0-D051-4F43-BC23-5E5E89B3CEC0", "length": 16, "request": 1,
                     "record": "PcdS3PrivateDataPointer"},
      "log": ["token 4 (8-bit) <- 0xD by PEI", "Setup item 1837 hidden", "S3 record", "closed"],
      "absent": ["reset", "halted"]
    })")).empty());
}

// What must equal the failure's name exactly; Expected and Seen only need to appear inside the
// failure's texts.
struct FalseCase {
  const char *Name;
  const char *Expect;
  const char *What;
  const char *Expected; // pieces of the message
  const char *Seen;
};

class FalseExpectTest : public ::testing::TestWithParam<FalseCase> {};

TEST_P(FalseExpectTest, FailsNamingTheExpectedAndTheSeenValue) {
  const FalseCase &Case = GetParam();
  // Each case changes a single expectation away from what the default board does, so exactly one
  // failure must be reported.
  std::vector<sim::ExpectFailure> Failures = Check(DefaultBoardExpecting(Case.Expect));
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0].What, Case.What);
  EXPECT_NE(Failures[0].Expected.find(Case.Expected), std::string::npos) << Failures[0].Expected;
  EXPECT_NE(Failures[0].Seen.find(Case.Seen), std::string::npos) << Failures[0].Seen;
}

// Numbers are shown in hex: TokenByNumber names token 0x1BC, which is 444, and the default board
// sets it to 6, so Seen reads "0x6". BootCount gives a two-element array while the board boots
// once, so the count itself fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FalseExpectTest,
    ::testing::Values(
        FalseCase{"End", R"({"end": "halted"})", "end", "halted", "completed"},
        FalseCase{"ImageFaultIsAnEnd", R"({"end": "image fault"})", "end", "image fault", "completed"},
        FalseCase{"HaltCodeWithoutHalt", R"({"haltCode": "0x90869"})", "haltCode", "0x90869",
                  "no halt (the boot ended: completed)"},
        FalseCase{"TokenByName", R"({"tokens": {"PcdBoardId": 12}})", "tokens.PcdBoardId", "0xC", "0xD"},
        FalseCase{"TokenByNumber", R"({"tokens": {"0x1BC": 7}})", "tokens.0x1BC", "0x7", "0x6"},
        FalseCase{"HiddenItems", R"({"hiddenItems": [1837, 1839]})", "hiddenItems", "[1837, 1839]",
                  "[1837, 1839, 1841,"},
        FalseCase{"MacListBytes", R"({"macListA": "01 A0 36 9F 00 10 01"})", "macListA", "01 A0 36 9F 00 10 01",
                  "01 A0 36 9F 00 10 00"},
        FalseCase{"MacListUntouched", R"({"macListB": "untouched"})", "macListB", "untouched", "03 A0 36 9F"},
        FalseCase{"Cmos", R"({"cmos": {"0x58": 2}})", "cmos.0x58", "0x2", "0x0"},
        FalseCase{"DebugTextOnASilentChannel", R"({"debugText": {"serial 0x3F8": "hello"}})",
                  "debugText.serial 0x3F8", "\"hello\"", "no text on that channel"},
        FalseCase{"SmmRequest", R"({"smmMessage": {"request": 2}})", "smmMessage.request", "0x2", "0x1"},
        FalseCase{"SmmGuid", R"({"smmMessage": {"guid": "00000000-0000-0000-0000-000000000001"}})",
                  "smmMessage.guid", "00000000-0000-0000-0000-000000000001", "5C4061F0-D051-4F43-BC23-5E5E89B3CEC0"},
        FalseCase{"LogOutOfOrder", R"({"log": ["Setup item 1818 hidden", "Setup item 1837 hidden"]})", "log",
                  "\"Setup item 1837 hidden\" after line", "out of order"},
        FalseCase{"LogMissing", R"({"log": ["Setup item 9999 hidden"]})", "log", "\"Setup item 9999 hidden\"",
                  "no such line"},
        FalseCase{"Absent", R"({"absent": ["Setup item 1817"]})", "absent", "no line containing",
                  "\"Setup item 1817 hidden\""},
        FalseCase{"BootCount", R"([{}, {"end": "completed"}])", "boots", "2 boots", "1 boot, the last completed"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Expectations, AnArrayChecksEachBootInTurn) {
  // Board 12 with a silent device: three resets counted in CMOS 0x58, then a
  // boot that clears the counter and goes on.
  nlohmann::json Doc = nlohmann::json::parse(ReadBoard("board12-silent-nic.json"));
  // Boots 1 to 3 reset with the counter at 1, 2 and 3 and match. Boot 4 completes with the counter
  // cleared, so it fails both on its end and on its CMOS value.
  Doc["expect"] = nlohmann::json::parse(R"([
      {"end": "reset", "cmos": {"0x58": 1}}, {"end": "reset", "cmos": {"0x58": 2}},
      {"end": "reset", "cmos": {"0x58": 3}}, {"end": "reset", "cmos": {"0x58": 4}}])");
  std::vector<sim::ExpectFailure> Failures = Check(sim::ParseBoardDescription("board12.json", Doc.dump()));
  // The first three hold; the fourth boot completes and clears the counter.
  ASSERT_EQ(Failures.size(), 2u);
  // Boot numbers start at 1, so the fourth entry's failures carry Boot 4 in list order: end first,
  // then cmos.0x58.
  EXPECT_EQ(Failures[0].Boot, 4u);
  EXPECT_EQ(Failures[0].What, "end");
  EXPECT_EQ(Failures[0].Seen, "completed");
  EXPECT_EQ(Failures[1].Boot, 4u);
  EXPECT_EQ(Failures[1].What, "cmos.0x58");
  EXPECT_EQ(Failures[1].Seen, "0x0");
}

TEST(Expectations, AnEndThatFailedSaysWhyTheBootStopped) {
  nlohmann::json Doc = nlohmann::json::parse(ReadBoard("s3-no-agent.json"));
  Doc["expect"] = nlohmann::json::parse(R"({"end": "completed"})");
  std::vector<sim::ExpectFailure> Failures = Check(sim::ParseBoardDescription("s3-no-agent.json", Doc.dump()));
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0].What, "end");
  // A failed end includes the halt code in Seen, not only the word "halted".
  EXPECT_EQ(Failures[0].Seen, "halted with code 0x90869");
}

} // namespace
