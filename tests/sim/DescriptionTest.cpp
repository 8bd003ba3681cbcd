// Board descriptions: every bad file gets an error naming the JSON path and
// what was expected; every board shipped in boards/ parses.
#include "sim/Description.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct BadCase {
  std::string Json;
  std::string Path;
  std::string Expected; // a piece of the expectation text
};

std::string Repeat(const std::string &Text, size_t Count) {
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++) {
    Out += Text;
  }
  return Out;
}

// A board whose function 5:00.0 (an Intel controller that keeps its MAC in
// BAR 0 memory) has the given extra settings.
std::string FunctionBoard(const std::string &Settings) {
  return R"({"pci": {"functions": [{"at": "5:00.0", "id": "0x15218086")" + Settings + "}]}}";
}

// A board with Count functions on bus 5 that each have a 32-bit memory BAR 0.
std::string MemoryBarFunctions(int Count) {
  std::string List;
  for (int Device = 0; Device < Count; Device++) {
    List += (Device == 0 ? "" : ",") + std::string(R"({"at": "5:)") + std::to_string(Device) +
            R"(.0", "id": 1, "bar0": "mem32"})";
  }
  return R"({"pci": {"functions": [)" + List + "]}}";
}

const std::vector<BadCase> kBad = {
    {"[1, 2]", "$", "an object"},
    {"{\"name\": ", "$.name", "valid JSON"},
    // A file cut short after a member: the break is in the object, not in
    // the member before it.
    {"{\"name\": \"broken\", ", "$", "unexpected end of input"},
    {"{\"tokens\": {\"4\": 1}, ", "$", "unexpected end of input"},
    {"{\"tokens\": {\"4\": 1, ", "$.tokens", "unexpected end of input"},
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
    {"{\"maxBoots\": 0}", "$.maxBoots", "at least one boot"},
    // Numbers that a double cannot hold, or that do not fit 64 bits or their
    // field, and number text that is no number.
    {"{\"cpu\": {\"dr2\": 1e400}}", "$.cpu.dr2", "fits in 64 bits"},
    {"{\"name\": \"n\", \"cpu\": {\"dr7\": " + Repeat("9", 5000) + "}}", "$.cpu.dr7", "fits in 64 bits"},
    {"{\"tokens\": {\"4\": 18446744073709551616}}", "$.tokens.4", "no larger than 0xFFFFFFFFFFFFFFFF"},
    {"{\"tokens\": {\"4\": 1.5}}", "$.tokens.4", "without fraction"},
    {"{\"tokens\": {\"4\": \"_\"}}", "$.tokens.4", "unsigned number"},
    {"{\"cmos\": {\"0x58\": \"0x100\"}}", "$.cmos.0x58", "no larger than 0xFF"},
    {"{\"pei\": {\"setup\": {\"size\": 0, \"bytes\": {\"0\": 1}}}}", "$.pei.setup.bytes.0", "inside the variable"},
    {FunctionBoard(R"(, "config": {"0xFFFFFFFFFFFFFFFF": "00"})"), "$.pci.functions[0].config.0xFFFFFFFFFFFFFFFF",
     "configuration offset"},
    {R"({"pci": {"functions": [{"at": "+5:00.0", "id": 1}]}})", "$.pci.functions[0].at", "PCI address"},
    // C-notation strings are read where numbers are, by the same reader.
    {R"({"platform": [{"action": "wait", "us": "0xZ"}]})", "$.platform[0].us", "unsigned number"},
    {R"({"faults": [{"service": "AllocatePool", "call": "0x1000000"}]})", "$.faults[0].call", "no larger than"},
    // A wait that would run the time-stamp counter past its end.
    {R"({"platform": [{"action": "wait", "us": 9223372036854775808}]})", "$.platform[0].us", "no larger than"},
    // Memory the board cannot back: BAR 0 memory, the SMM message buffer.
    {R"({"tokens": {"PcdS3CommBuffer": "0x12345678"}})", "$.tokens.PcdS3CommBuffer", "commBuffer"},
    {R"({"tokens": {"581": 16}})", "$.tokens.581", "commBuffer"},
    {FunctionBoard(R"(, "config": {"0x10": "00 00 B0 FE"})"), "$.pci.functions[0].config.0x10",
     "0xFEB00000 is not board RAM"},
    {FunctionBoard(R"(, "config": {"0x10": [4, 0, 0, 0], "20": "01 00 00 00"})"), "$.pci.functions[0].config.20",
     "0x100000000 is not board RAM"},
    {FunctionBoard(R"(, "bar0": "io", "config": {"0x10": "00"})"), "$.pci.functions[0].config.0x10", "not board RAM"},
    {FunctionBoard(R"(, "bar0": "mem32", "config": {"0x12": "00"})"), "$.pci.functions[0].config.0x12",
     "board RAM that \"bar0\": \"mem32\" assigned"},
    {FunctionBoard(R"(, "mac": "00 11 22 33 44 55", "config": {"0x13": "F0"})"), "$.pci.functions[0].config.0x13",
     "assigned"},
    {FunctionBoard(R"(, "bar0": "mem64", "config": {"0x17": "01"})"), "$.pci.functions[0].config.0x17", "assigned"},
    {R"({"pci": {"functions": [{"at": "5:00.0", "id": 1}, {"at": "05:0.0", "id": 2}]}})", "$.pci.functions[1].at",
     "not listed before"},
    {MemoryBarFunctions(17), "$.pci.functions[16]", "at most 16 functions with a memory BAR 0"},
    // Nesting past the cap, anywhere (a platform action's settings are copied).
    {"{\"platform\": [{\"action\": \"wait\", \"us\": " + Repeat("[", 100000) + Repeat("]", 100000) + "}]}",
     "$.platform[0].us" + Repeat("[0]", 29), "nested at most 32 deep"},
    {"{\"name\": " + Repeat("{\"a\": ", 40) + "1" + Repeat("}", 40) + "}", "$.name" + Repeat(".a", 31),
     "nested at most"},
    // Lists past the cap.
    {"{\"platform\": [" + Repeat("\"signalEndOfDxe\", ", 256) + "\"signalEndOfDxe\"]}", "$.platform",
     "at most 256 entries"},
    // A key given twice in one object, wherever it stands.
    {R"({"name": "a", "name": "b"})", "$.name", "each key once"},
    {R"({"tokens": {"PcdBoardId": 12, "PcdBoardId": 13}})", "$.tokens.PcdBoardId", "each key once"},
    {R"({"pci": {"functions": [{"at": "5:00.0", "id": 1, "id": 2}]}})", "$.pci.functions[0].id", "each key once"},
    // A PCI address names the field that is wrong.
    {R"({"pci": {"functions": [{"at": "5:20.0", "id": 1}]}})", "$.pci.functions[0].at",
     "whose device number, between ':' and '.', is 0 to 1F in hex (not \"20\" in \"5:20.0\")"},
    {R"({"pci": {"functions": [{"at": "100:00.0", "id": 1}]}})", "$.pci.functions[0].at", "whose bus, before"},
    {R"({"pci": {"functions": [{"at": "5:00.8", "id": 1}]}})", "$.pci.functions[0].at", "whose function number"},
    {R"({"pci": {"bridges": [{"at": "5:0g.0", "secondary": 1, "subordinate": 1}]}})", "$.pci.bridges[0].at",
     "whose device number"},
    {R"({"pci": {"functions": [{"at": "5-00-0", "id": 1}]}})", "$.pci.functions[0].at", "\"bus:device.function\""},
    // The host bridge's address, unless the function says it replaces it.
    {R"({"pci": {"functions": [{"at": "0:00.0", "id": 1}]}})", "$.pci.functions[0].at", "replacesHostBridge"},
    {R"({"pci": {"functions": [{"at": "0:00.1", "id": 1, "replacesHostBridge": true}]}})",
     "$.pci.functions[0].replacesHostBridge", "only on a function at 0:00.0"},
    {R"({"pci": {"bridges": [{"at": "0:00.0", "secondary": 1, "subordinate": 1}]}})", "$.pci.bridges[0].at",
     "the host bridge's"},
    // Keys that are no plain names are quoted in the path, on one line.
    {"{\"cpu\": {\"dr\\n3\": 1}}", "$.cpu[\"dr\\n3\"]", "one of the keys"},
    {"{\"a.b\": 1}", "$[\"a.b\"]", "one of the keys"},
};

TEST(BoardDescription, BadFilesNameThePathAndWhatWasExpected) {
  for (const BadCase &Case : kBad) {
    SCOPED_TRACE(Case.Json.substr(0, 200));
    try {
      sim::ParseBoardDescription("board.json", Case.Json);
      ADD_FAILURE() << "accepted";
    } catch (const sim::DescriptionError &Error) {
      EXPECT_EQ(Error.File, "board.json");
      EXPECT_EQ(Error.Path, Case.Path);
      EXPECT_NE(Error.Expected.find(Case.Expected), std::string::npos) << Error.Expected;
      EXPECT_NE(std::string(Error.what()).find("board.json: at " + std::string(Case.Path)), std::string::npos);
      EXPECT_EQ(std::string(Error.what()).find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(BoardDescription, ReadsValuesInEveryNotation) {
  sim::BoardDescription D = sim::ParseBoardDescription("b.json", R"({
    "name": "x",
    "tokens": {"PcdBoardId": 12, "0x1BF": "0xC318", "3": "4096"},
    "cpu": {"msrs": {"0xC0010058": "0xE0000021"}, "dr2": "0x99CC", "debugAgent": 1},
    "hobs": [{"heapBuffer": {"handle": "0xA014", "poolKind": 8, "payload": [1, 2, 3]}},
             {"guid": "{12345678-9ABC-DEF0-1122-334455667788}", "data": "AA:BB", "length": 0}],
    "cmos": {"0x58": 2},
    "faults": [{"service": "AllocatePool", "poolType": 6, "call": 2, "status": "0x8000000000000009"}],
    "platform": ["installLateInitTrigger", {"action": "wait", "us": 5}]
  })");
  EXPECT_EQ(D.Tokens.at(4), 12u);
  EXPECT_EQ(D.Tokens.at(447), 0xC318u);
  EXPECT_EQ(D.Tokens.at(3), 4096u);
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

// A file that cannot be read gets a read error at "$", not a JSON error, and
// reading stops at the size cap.
TEST(BoardDescription, UnreadableFilesGetAReadError) {
  std::string Large = testing::TempDir() + "large-board.json";
  std::ofstream(Large) << std::string(sim::kMaxBoardFileBytes + 1, ' ');
  const struct {
    std::string File;
    const char *Expected;
  } Cases[] = {
      {"/nonexistent/board.json", "a readable board file (No such file or directory)"},
      {testing::TempDir(), "a readable board file (Is a directory)"},
      {"/dev/zero", "a board file of at most 1048576 bytes"},
      {Large, "a board file of at most 1048576 bytes"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.File);
    try {
      sim::LoadBoardDescription(Case.File);
      ADD_FAILURE() << "read";
    } catch (const sim::DescriptionError &Error) {
      EXPECT_EQ(Error.Path, "$");
      EXPECT_EQ(Error.Expected, Case.Expected);
    }
  }
  std::remove(Large.c_str());
}

} // namespace
