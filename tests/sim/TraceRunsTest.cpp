// Runs of repeated accesses: a polling loop is one trace event with a count,
// and nothing about the accesses is lost (kind, place, width, value, and the
// time of each).
#include "sim/Trace.h"

#include <gtest/gtest.h>

namespace {

using sim::Event;
using sim::EventKind;

// One access as the test feeds it to the trace, before any folding into runs.
struct TracedAccess {
  EventKind Kind;
  uint64_t Address;
  unsigned Width;
  uint64_t Value;
  uint64_t TimeUs;
};

// Shows names the instance; Events lists, in trace order, what each resulting event should hold as
// (repeat count, time of its first access).
struct RunCase {
  const char *Shows;
  std::vector<TracedAccess> Accesses;
  std::vector<std::pair<uint64_t, uint64_t>> Events; // count, first time of each event
};

class TraceRunsTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(TraceRunsTest, RepeatsBecomeOneEventAndEverythingElseStaysApart) {
  sim::Trace T;
  for (const TracedAccess &A : GetParam().Accesses) {
    Event E{A.Kind, A.TimeUs, A.Address, 0, A.Value, A.Width};
    T.Add(E);
  }
  std::vector<std::pair<uint64_t, uint64_t>> Seen;
  // The counts must add up to the number of accesses fed in, so no access is dropped or counted in
  // two events.
  uint64_t Total = 0;
  for (const Event &E : T.All()) {
    Seen.push_back({E.Count, E.TimeUs});
    Total += E.Count;
  }
  EXPECT_EQ(Seen, GetParam().Events);
  EXPECT_EQ(Total, GetParam().Accesses.size()) << "every access is counted once";
}

// Short aliases keep each case's accesses on one line of the table.
constexpr auto In = EventKind::PortRead;
constexpr auto Out = EventKind::PortWrite;
constexpr auto Load = EventKind::MmioRead;

// Worked case: reads at 0, 10, 30 and 50 us step by 10 and then 20, so 0 and 10 form one run and
// 30 starts another whose step is 20, giving {2, 0} and {2, 30}.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceRunsTest,
    ::testing::Values(
        RunCase{"ThreeReadsAtOneTime", {{In, 0x3FD, 1, 0x20, 5}, {In, 0x3FD, 1, 0x20, 5}, {In, 0x3FD, 1, 0x20, 5}}, {{3, 5}}},
        RunCase{"EvenlySpacedReads", {{Load, 0xE0000062, 2, 0, 0}, {Load, 0xE0000062, 2, 0, 10}, {Load, 0xE0000062, 2, 0, 20}},
                {{3, 0}}},
        RunCase{"AnUnevenStepStartsANewRun",
                {{In, 0x3FD, 1, 0x20, 0}, {In, 0x3FD, 1, 0x20, 10}, {In, 0x3FD, 1, 0x20, 30}, {In, 0x3FD, 1, 0x20, 50}},
                {{2, 0}, {2, 30}}},
        RunCase{"AnotherValueEndsTheRun", {{In, 0x3FD, 1, 0x20, 0}, {In, 0x3FD, 1, 0x20, 0}, {In, 0x3FD, 1, 0x60, 0}},
                {{2, 0}, {1, 0}}},
        RunCase{"AnotherWidthOrPortEndsTheRun",
                {{In, 0x3FD, 1, 0x20, 0}, {In, 0x3FD, 2, 0x20, 0}, {In, 0x3FC, 2, 0x20, 0}}, {{1, 0}, {1, 0}, {1, 0}}},
        RunCase{"AWriteBetweenReadsEndsTheRun",
                {{In, 0x3FD, 1, 0x20, 0}, {Out, 0x3FD, 1, 0x20, 0}, {In, 0x3FD, 1, 0x20, 0}}, {{1, 0}, {1, 0}, {1, 0}}},
        RunCase{"RepeatedWritesAreARunToo", {{Out, 0x3F8, 1, 0x6C, 0}, {Out, 0x3F8, 1, 0x6C, 0}}, {{2, 0}}},
        // Post codes are text frames and codes a reader follows one by one.
        RunCase{"PostCodesStayApart",
                {{EventKind::PostCode, 0x80, 1, 0x6C, 0}, {EventKind::PostCode, 0x80, 1, 0x6C, 0}}, {{1, 0}, {1, 0}}}),
    [](const auto &Info) { return std::string(Info.param.Shows); });

// Four reads 50 us apart fold into one event that keeps only its first and last times.
TEST(TraceRuns, TheTimeOfEachAccessIsKnownAndTheLineShowsTheCount) {
  sim::Trace T;
  for (uint64_t Time : {100u, 150u, 200u, 250u}) {
    T.Add(Event{In, Time, 0x3FD, 0, 0x20, 1});
  }
  ASSERT_EQ(T.All().size(), 1u);
  const Event &Run = T.All()[0];
  EXPECT_EQ(Run.Count, 4u);
  EXPECT_EQ(Run.LastTimeUs, 250u);
  // The time of each repeat is derived from the evenly spaced run: index 3 gives 100 + 50 * 3 =
  // 250, the recorded last time.
  for (uint64_t Index = 0; Index < 4; Index++) {
    EXPECT_EQ(Run.TimeOf(Index), 100 + 50 * Index);
  }
  // Describe adds the count and last time to a run; DescribeOne prints the access alone.
  EXPECT_EQ(sim::Describe(Run), "in  port 0x03FD (8-bit) = 0x20 (x4, the last at 250 us)");
  EXPECT_EQ(sim::DescribeOne(Run), "in  port 0x03FD (8-bit) = 0x20");
}

} // namespace
