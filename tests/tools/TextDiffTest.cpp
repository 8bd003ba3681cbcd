// The line diff behind `boardsim diff`: its edit scripts rebuild both sides
// and are as short as any (checked against a plain LCS table on random
// inputs), and the unified form has the hunks and ranges diff and patch use.
#include "TextDiff.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using boardsim::DiffLines;
using boardsim::DiffOp;
using boardsim::UnifiedDiff;
using Lines = std::vector<std::string>;

size_t LcsLength(const Lines &A, const Lines &B) {
  std::vector<std::vector<size_t>> T(A.size() + 1, std::vector<size_t>(B.size() + 1, 0));
  for (size_t I = 1; I <= A.size(); I++) {
    for (size_t J = 1; J <= B.size(); J++) {
      T[I][J] = A[I - 1] == B[J - 1] ? T[I - 1][J - 1] + 1 : std::max(T[I - 1][J], T[I][J - 1]);
    }
  }
  return T[A.size()][B.size()];
}

// Replays a script: what it keeps and removes must walk Old in order, what it
// keeps and adds must give New. Returns the number of kept lines.
size_t Replay(const std::vector<DiffOp> &Ops, const Lines &Old, const Lines &New) {
  Lines Rebuilt;
  size_t OldAt = 0, Kept = 0;
  for (const DiffOp &Op : Ops) {
    switch (Op.What) {
    case DiffOp::Kind::Same:
      EXPECT_EQ(Op.Line, OldAt);
      Rebuilt.push_back(Old.at(OldAt++));
      Kept++;
      break;
    case DiffOp::Kind::Remove:
      EXPECT_EQ(Op.Line, OldAt);
      OldAt++;
      break;
    case DiffOp::Kind::Add:
      EXPECT_EQ(Op.Line, Rebuilt.size());
      Rebuilt.push_back(New.at(Op.Line));
      break;
    }
  }
  EXPECT_EQ(OldAt, Old.size());
  EXPECT_EQ(Rebuilt, New);
  return Kept;
}

Lines RandomLines(std::mt19937 &Random, size_t MaxLength, int Alphabet) {
  Lines Out(Random() % (MaxLength + 1));
  for (std::string &Line : Out) {
    Line = std::string(1, (char)('a' + Random() % Alphabet));
  }
  return Out;
}

TEST(TextDiff, ScriptsRebuildBothSidesAndKeepALongestCommonSubsequence) {
  std::mt19937 Random(7);
  for (int Round = 0; Round < 400; Round++) {
    Lines Old = RandomLines(Random, 30, 2 + Round % 5), New = RandomLines(Random, 30, 2 + Round % 5);
    SCOPED_TRACE("round " + std::to_string(Round));
    EXPECT_EQ(Replay(DiffLines(Old, New), Old, New), LcsLength(Old, New));
  }
}

TEST(TextDiff, ACappedSearchStillGivesACorrectScript) {
  std::mt19937 Random(11);
  for (int Round = 0; Round < 100; Round++) {
    Lines Old = RandomLines(Random, 60, 3), New = RandomLines(Random, 60, 3);
    SCOPED_TRACE("round " + std::to_string(Round));
    Replay(DiffLines(Old, New, /*MaxCost=*/2), Old, New);
  }
  // Logs that differ in every line (a timing change shifts every time column).
  Lines Old(3000), New(3000);
  for (size_t Index = 0; Index < Old.size(); Index++) {
    Old[Index] = "old " + std::to_string(Index);
    New[Index] = "new " + std::to_string(Index);
  }
  EXPECT_EQ(Replay(DiffLines(Old, New, 100), Old, New), 0u);
}

struct UnifiedCase {
  const char *Name;
  Lines Old, New;
  Lines Expected; // after the two file lines
};

class UnifiedDiffTest : public ::testing::TestWithParam<UnifiedCase> {};

TEST_P(UnifiedDiffTest, PrintsHunksWithThreeLinesOfContext) {
  const UnifiedCase &Case = GetParam();
  Lines Out = UnifiedDiff(Case.Old, Case.New, "a.json", "b.json");
  if (Case.Expected.empty()) {
    EXPECT_TRUE(Out.empty());
    return;
  }
  Lines Expected = {"--- a.json", "+++ b.json"};
  Expected.insert(Expected.end(), Case.Expected.begin(), Case.Expected.end());
  EXPECT_EQ(Out, Expected);
}

const Lines kTen = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};

Lines With(Lines Base, size_t Index, const std::string &Line) {
  Base[Index] = Line;
  return Base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedDiffTest,
    ::testing::Values(
        UnifiedCase{"Same", kTen, kTen, {}},
        UnifiedCase{"BothEmpty", {}, {}, {}},
        UnifiedCase{"FromNothing", {}, {"x", "y"}, {"@@ -0,0 +1,2 @@", "+x", "+y"}},
        UnifiedCase{"ToNothing", {"x"}, {}, {"@@ -1,1 +0,0 @@", "-x"}},
        UnifiedCase{"OneLineChanged",
                    kTen,
                    With(kTen, 4, "five"),
                    {"@@ -2,7 +2,7 @@", " 2", " 3", " 4", "-5", "+five", " 6", " 7", " 8"}},
        // Six unchanged lines between two changes still make one hunk...
        UnifiedCase{"CloseChangesShareAHunk",
                    kTen,
                    With(With(kTen, 1, "two"), 8, "nine"),
                    {"@@ -1,10 +1,10 @@", " 1", "-2", "+two", " 3", " 4", " 5", " 6", " 7", " 8", "-9", "+nine", " 10"}},
        // ...seven make two.
        UnifiedCase{"DistantChangesMakeTwoHunks",
                    Lines{"1", "2", "3", "4", "5", "6", "7", "8", "9"},
                    Lines{"one", "2", "3", "4", "5", "6", "7", "8", "nine"},
                    {"@@ -1,4 +1,4 @@", "-1", "+one", " 2", " 3", " 4", "@@ -6,4 +6,4 @@", " 6", " 7", " 8", "-9",
                     "+nine"}},
        UnifiedCase{"InsertionInTheMiddle",
                    Lines{"a", "b", "c", "d"},
                    Lines{"a", "b", "new", "c", "d"},
                    {"@@ -1,4 +1,5 @@", " a", " b", "+new", " c", " d"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
