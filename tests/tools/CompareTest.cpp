// boardsim compare with two real builds: the PEI module that ships and one
// built from its sources with the BMC retry stall made longer
// (tests/compare/CMakeLists.txt).
#include "Compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using boardsim::BoardComparison;
using boardsim::Comparison;
using boardsim::CompareOptions;

std::string Built(const std::string &Name) { return std::string(IMAGE_DIR) + "/" + Name; }

std::string Read(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The boards whose stored log has a BMC retry stall: the ones a longer stall
// must change, found apart from compare.
std::set<std::string> BoardsThatRetry() {
  std::set<std::string> Boards;
  for (const auto &Entry : std::filesystem::directory_iterator(std::string(BOARDS_DIR) + "/snapshots")) {
    if (Read(Entry.path().string()).find("  stall 100000 us\n") != std::string::npos) {
      Boards.insert(std::string(BOARDS_DIR) + "/" + Entry.path().stem().string() + ".json");
    }
  }
  return Boards;
}

// The line of the module's sources that makes the stall.
uint32_t StallLine() {
  std::istringstream Source(Read(std::string(BOARDS_DIR) + "/../pei/DetectBoardStraps.cpp"));
  std::string Line;
  for (uint32_t Number = 1; std::getline(Source, Line); Number++) {
    if (Line.find("Stall->Stall(PeiServices, Stall, kBmcRetryStallUs)") != std::string::npos) {
      return Number;
    }
  }
  return 0;
}

class CompareEdited : public testing::Test {
protected:
  // The whole suite, compared once for the tests of this fixture.
  static void SetUpTestSuite() {
    CompareOptions Options;
    Options.BasePei = Built("BoardConfigPei.te");
    Options.BaseDxe = Built("BoardConfigDxe.efi");
    Options.NewPei = Built("BoardConfigPeiEdited.te");
    Options.NewDxe = Built("BoardConfigDxe.efi");
    Options.DiffLines = 12;
    Result = new Comparison(boardsim::CompareBuilds({BOARDS_DIR}, Options));
  }
  static void TearDownTestSuite() {
    delete Result;
    Result = nullptr;
  }
  static Comparison *Result;
};
Comparison *CompareEdited::Result = nullptr;

TEST_F(CompareEdited, ALongerStallChangesExactlyTheBoardsThatRetry) {
  std::set<std::string> Changed, Same;
  for (const BoardComparison &B : Result->Boards) {
    ASSERT_NE(B.How, BoardComparison::Result::Bad) << B.Board << ": " << B.Note;
    (B.How == BoardComparison::Result::Changed ? Changed : Same).insert(B.Board);
  }
  std::set<std::string> Retry = BoardsThatRetry();
  ASSERT_FALSE(Retry.empty());
  EXPECT_EQ(Changed, Retry);
  EXPECT_FALSE(Same.empty());
  EXPECT_TRUE(Result->Changed());
  EXPECT_FALSE(Result->Bad());
}

TEST_F(CompareEdited, TheFirstDifferenceIsTheStallAtItsSourceLine) {
  uint32_t Line = StallLine();
  ASSERT_NE(Line, 0u);
  for (const BoardComparison &B : Result->Boards) {
    if (B.How != BoardComparison::Result::Changed) {
      continue;
    }
    SCOPED_TRACE(B.Board);
    EXPECT_NE(B.BaseLine.find("stall 100000 us"), std::string::npos) << B.BaseLine;
    EXPECT_NE(B.NewLine.find("stall 150000 us"), std::string::npos) << B.NewLine;
    EXPECT_EQ(B.Boot, 1u);
    EXPECT_NE(B.Event, 0u);
    // Both builds make it with the same call of the stall service, at the
    // stall's line of the sources.
    for (const boardsim::CodePlace *P : {&B.BasePlace, &B.NewPlace}) {
      EXPECT_TRUE(P->InImage);
      EXPECT_EQ(P->Image, "PEI");
      EXPECT_EQ(P->Function, "DetectBoardStraps");
      EXPECT_EQ(P->File, "pei/DetectBoardStraps.cpp");
      EXPECT_EQ(P->Line, Line);
      EXPECT_EQ(P->Instruction.rfind("call", 0), 0u) << P->Instruction;
      EXPECT_FALSE(P->Bytes.empty());
    }
    // The diff starts with the base's stall and keeps to its bound: every
    // later line of the boot moves by the time the stall adds.
    ASSERT_EQ(B.Diff.size(), 12u);
    EXPECT_GT(B.DiffLeftOut, 0u);
    EXPECT_EQ(B.Diff[0].rfind("--- ", 0), 0u);
    EXPECT_EQ(B.Diff[2].rfind("@@ ", 0), 0u);
    EXPECT_NE(std::find(B.Diff.begin(), B.Diff.end(), "-" + B.BaseLine), B.Diff.end());
  }
}

TEST_F(CompareEdited, TheSizeReportsOfBothBuildsAreRead) {
  // The edit changes a constant: the module keeps its size, and both builds
  // have a size report beside them.
  EXPECT_TRUE(Result->SizeNotes.empty());
  std::set<std::string> Files;
  for (const boardsim::SizeChange &S : Result->Sizes) {
    if (S.Subsystem == "(file)") {
      Files.insert(S.Image);
      EXPECT_EQ(S.Base, S.New) << S.Image;
      EXPECT_GT(S.Base, 0u);
    }
  }
  EXPECT_EQ(Files, (std::set<std::string>{"BoardConfigPeiEdited.te", "BoardConfigDxe.efi"}));
}

TEST_F(CompareEdited, TheThreeFormsTellTheSame) {
  std::string Text = boardsim::CompareText(*Result);
  std::string Markdown = boardsim::CompareMarkdown(*Result);
  nlohmann::json Json = boardsim::CompareJson(*Result);
  size_t Changed = BoardsThatRetry().size(), All = Result->Boards.size();
  std::string Totals = std::to_string(All) + " boards: " + std::to_string(All - Changed) + " same, " +
                       std::to_string(Changed) + " changed";
  EXPECT_NE(Text.find(Totals), std::string::npos);
  EXPECT_NE(Markdown.find(Totals), std::string::npos);
  EXPECT_EQ(Json["changed"], Changed);
  EXPECT_EQ(Json["same"], All - Changed);
  EXPECT_EQ(Json["boards"].size(), All);
  std::string Where = "DetectBoardStraps (pei/DetectBoardStraps.cpp:" + std::to_string(StallLine()) + ")";
  EXPECT_NE(Text.find("in " + Where), std::string::npos);
  EXPECT_NE(Markdown.find(Where), std::string::npos);
  for (const auto &Board : Json["boards"]) {
    if (Board["result"] == "changed") {
      EXPECT_EQ(Board["where"]["new"]["function"], "DetectBoardStraps");
      EXPECT_EQ(Board["where"]["new"]["line"], StallLine());
      EXPECT_EQ(Board["firstDifference"]["line"].get<size_t>() > 0, true);
    }
  }
  // Each changed board has a section of its own in the Markdown, with its diff.
  size_t Sections = 0;
  for (size_t At = Markdown.find("\n### `"); At != std::string::npos; At = Markdown.find("\n### `", At + 1)) {
    Sections++;
  }
  EXPECT_EQ(Sections, Changed);
  EXPECT_NE(Markdown.find("```diff\n"), std::string::npos);
}

TEST(CompareBuilds, TheSameBuildIsTheSameOnEveryBoard) {
  CompareOptions Options;
  Options.BasePei = Options.NewPei = Built("BoardConfigPei.te");
  Options.BaseDxe = Options.NewDxe = Built("BoardConfigDxe.efi");
  std::string Boards = BOARDS_DIR;
  Comparison C = boardsim::CompareBuilds({Boards + "/straps-board8.json", Boards + "/default.json",
                                          Boards + "/s3-close.json", Boards + "/no-such-board.json"},
                                         Options);
  ASSERT_EQ(C.Boards.size(), 4u);
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ(C.Boards[Index].How, BoardComparison::Result::Same) << C.Boards[Index].Board;
    EXPECT_EQ(C.Boards[Index].BaseInstructions, C.Boards[Index].NewInstructions);
    EXPECT_GT(C.Boards[Index].BaseInstructions, 0u);
    EXPECT_TRUE(C.Boards[Index].Functions.empty());
  }
  // A missing board file is reported and the others still compared.
  EXPECT_EQ(C.Boards[3].How, BoardComparison::Result::Bad);
  EXPECT_FALSE(C.Changed());
  EXPECT_TRUE(C.Bad());
  for (const boardsim::SizeChange &S : C.Sizes) {
    EXPECT_EQ(S.Base, S.New) << S.Image << " " << S.Subsystem;
  }
}

TEST(CompareBuilds, SourceFilesAreNamedFromTheSourceTreesTop) {
  EXPECT_EQ(boardsim::SourceName("/work/a/pei/DetectBoardStraps.cpp"), "pei/DetectBoardStraps.cpp");
  EXPECT_EQ(boardsim::SourceName("/b/build/tests/compare/pei/DetectBoardStraps.cpp"), "pei/DetectBoardStraps.cpp");
  EXPECT_EQ(boardsim::SourceName("/home/pei/src/dxe/core/LateInit.cpp"), "dxe/core/LateInit.cpp");
  EXPECT_EQ(boardsim::SourceName("/x/arch/x64/SeamX64.cpp"), "arch/x64/SeamX64.cpp");
  EXPECT_EQ(boardsim::SourceName("/elsewhere/Other.cpp"), "Other.cpp");
}

} // namespace
