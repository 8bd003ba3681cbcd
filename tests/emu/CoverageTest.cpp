// The lcov tracefile of the images' executed code, from hand-made debug
// information: what a line and a function count, and debug information that
// names a file it does not list.
#include "emu/Coverage.h"

#include <gtest/gtest.h>

namespace {

void Execute(emu::Coverage &C, uint64_t Rva, unsigned Times) {
  for (unsigned Time = 0; Time < Times; Time++) {
    C.Executed(emu::Which::Dxe, Rva, 0);
  }
}

TEST(Coverage, ALineCountsItsMostRunStretchAndAFunctionItsFirstInstruction) {
  emu::DebugInfo Info;
  Info.Files = {"/src/a.cpp"};
  // Line 10 split by the compiler into three stretches (a loop's head and
  // body between them), line 11 never run.
  Info.Rows = {{0x100, 0x108, 0, 10}, {0x108, 0x110, 0, 11}, {0x110, 0x118, 0, 10}, {0x118, 0x120, 0, 10}};
  Info.Functions = {{"Loop", 0, 9, 0x100, 0x120}};
  emu::Coverage C;
  Execute(C, 0x100, 2);
  Execute(C, 0x110, 7);
  Execute(C, 0x118, 2);
  const std::string Lcov = C.Lcov("t", nullptr, &Info);
  EXPECT_EQ(Lcov, "TN:t\nSF:/src/a.cpp\nFN:9,Loop\nFNDA:2,Loop\nFNF:1\nFNH:1\n"
                  "DA:10,7\nDA:11,0\nLF:2\nLH:1\nend_of_record\n");
}

TEST(Coverage, AFileTheDebugInformationDoesNotListIsAnError) {
  emu::Coverage C;
  const struct {
    const char *Name;
    emu::DebugInfo Info;
    const char *Says;
  } Cases[] = {
      {"no files at all", {{}, {{0x100, 0x108, 0, 10}}, {}}, "the line-table row of line 10 names source file 0"},
      {"a row past the list", {{"/src/a.cpp"}, {{0x100, 0x108, 1, 12}}, {}}, "names source file 1, but the DXE"},
      {"a function past the list", {{"/src/a.cpp"}, {}, {{"F", 3, 1, 0x100, 0x108}}}, "function F names source file 3"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      C.Lcov("t", nullptr, &Case.Info);
      ADD_FAILURE() << "no error";
    } catch (const emu::DebugInfoError &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Says), std::string::npos) << E.what();
    }
  }
}

} // namespace
