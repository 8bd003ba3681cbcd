// Board descriptions: every bad file gets an error naming the JSON path and
// what was expected; every board shipped in boards/ parses.
#include "sim/Description.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct BadCase {
  const char *Json;
  const char *Path;
  const char *Expected; // a piece of the expectation text
};

const BadCase kBad[] = {
    {"[1, 2]", "$", "an object"},
    {"{\"name\": ", "$", "valid JSON"},
    {"{\"nmae\": \"x\"}", "$.nmae", "one of the keys"},
    {"{\"name\": 3}", "$.name", "a string"},
    {"{\"tokens\": {\"PcdBoardIdd\": 1}}", "$.tokens.PcdBoardIdd", "token name"},
    {"{\"tokens\": {\"4\": -1}}", "$.tokens.4", "unsigned number"},
    {"{\"tokens\": {\"4\": \"0x\"}}", "$.tokens.4", "unsigned number"},
    {"{\"tokens\": {\"4\": \"0x1FFFFFFFFFFFFFFFF\"}}", "$.tokens.4", "unsigned number"},
    {"{\"cpu\": {\"msrs\": {\"rax\": 1}}}", "$.cpu.msrs.rax", "MSR index"},
    {"{\"cpu\": {\"debugAgent\": 70000}}", "$.cpu.debugAgent", "no larger than 0xFFFF"},
    {"{\"cpu\": {\"tscMHz\": 0}}", "$.cpu.tscMHz", "above 0"},
    {"{\"hobs\": {}}", "$.hobs", "an array"},
    {"{\"hobs\": [{\"heapBuffer\": {}}]}", "$.hobs[0].heapBuffer.handle", "handle"},
    {"{\"hobs\": [{\"heapBuffer\": {\"handle\": 1, \"payload\": \"ABC\"}}]}", "$.hobs[0].heapBuffer.payload",
     "even number"},
    {"{\"hobs\": [{\"heapBuffer\": {\"handle\": 1, \"poolKind\": 256}}]}", "$.hobs[0].heapBuffer.poolKind",
     "no larger than 0xFF"},
    {"{\"hobs\": [{\"guid\": \"not-a-guid\"}]}", "$.hobs[0].guid", "a GUID"},
    {"{\"hobs\": [{\"data\": \"00\"}]}", "$.hobs[0]", "a heapBuffer object or a guid"},
    {"{\"hobList\": \"maybe\"}", "$.hobList", "\"present\""},
    {"{\"pcdProtocol\": \"sometimes\"}", "$.pcdProtocol", "\"late\""},
    {"{\"faults\": [{\"service\": \"Reboot\"}]}", "$.faults[0].service", "AllocatePool"},
    {"{\"faults\": [{\"service\": \"AllocatePool\", \"status\": \"EFI_OOPS\"}]}", "$.faults[0].status", "a status"},
    {"{\"cmos\": {\"0x100\": 1}}", "$.cmos.0x100", "CMOS index"},
    {"{\"platform\": [\"dance\"]}", "$.platform[0]", "one of the actions"},
    {"{\"platform\": [{\"action\": \"wait\"}]}", "$.platform[0].us", "microseconds"},
    {"{\"maxBoots\": 1000}", "$.maxBoots", "no larger than"},
};

TEST(BoardDescription, BadFilesNameThePathAndWhatWasExpected) {
  for (const BadCase &Case : kBad) {
    SCOPED_TRACE(Case.Json);
    try {
      sim::ParseBoardDescription("board.json", Case.Json);
      ADD_FAILURE() << "accepted";
    } catch (const sim::DescriptionError &Error) {
      EXPECT_EQ(Error.File, "board.json");
      EXPECT_EQ(Error.Path, Case.Path);
      EXPECT_NE(Error.Expected.find(Case.Expected), std::string::npos) << Error.Expected;
      EXPECT_NE(std::string(Error.what()).find("board.json: at " + std::string(Case.Path)), std::string::npos);
    }
  }
}

TEST(BoardDescription, ReadsValuesInEveryNotation) {
  sim::BoardDescription D = sim::ParseBoardDescription("b.json", R"({
    "name": "x",
    "tokens": {"PcdBoardId": 12, "0x1BF": "0xC318", "581": "4096"},
    "cpu": {"msrs": {"0xC0010058": "0xE0000021"}, "dr2": "0x99CC", "debugAgent": 1},
    "hobs": [{"heapBuffer": {"handle": "0xA014", "poolKind": 8, "payload": [1, 2, 3]}},
             {"guid": "{12345678-9ABC-DEF0-1122-334455667788}", "data": "AA:BB", "length": 0}],
    "cmos": {"0x58": 2},
    "faults": [{"service": "AllocatePool", "poolType": 6, "call": 2, "status": "0x8000000000000009"}],
    "platform": ["installLateInitTrigger", {"action": "wait", "us": 5}]
  })");
  EXPECT_EQ(D.Tokens.at(4), 12u);
  EXPECT_EQ(D.Tokens.at(447), 0xC318u);
  EXPECT_EQ(D.Tokens.at(581), 4096u);
  EXPECT_EQ(D.Msrs.at(0xC0010058), 0xE0000021u);
  EXPECT_EQ(D.Dr[2], 0x99CCu);
  EXPECT_EQ(D.DebugAgentAnswer, 1);
  ASSERT_EQ(D.Hobs.size(), 2u);
  EXPECT_EQ(D.Hobs[0].Data.size(), 16u + 3u);
  EXPECT_EQ(D.Hobs[0].Data[12], 8) << "poolKind lands in the header";
  EXPECT_EQ(D.Hobs[1].Name.Data1, 0x12345678u);
  EXPECT_EQ(D.Hobs[1].Name.Data4[7], 0x88);
  EXPECT_EQ(D.Hobs[1].Length, 0);
  EXPECT_EQ(D.Cmos.at(0x58), 2);
  ASSERT_EQ(D.Faults.size(), 1u);
  EXPECT_EQ(D.Faults[0].Call, 2u);
  EXPECT_EQ(D.Faults[0].PoolType, 6u);
  EXPECT_EQ(D.Faults[0].Status, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(D.Steps.size(), 2u);
  EXPECT_EQ(D.Steps[1].Action, "wait");
}

TEST(BoardDescription, EveryShippedBoardParses) {
  unsigned Count = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(BOARDS_DIR)) {
    if (Entry.path().extension() != ".json") {
      continue;
    }
    SCOPED_TRACE(Entry.path().string());
    EXPECT_NO_THROW(sim::LoadBoardDescription(Entry.path().string()));
    Count++;
  }
  EXPECT_GE(Count, 2u);
}

TEST(BoardDescription, AMissingFileIsAnError) {
  EXPECT_THROW(sim::LoadBoardDescription("/nonexistent/board.json"), sim::DescriptionError);
}

} // namespace
