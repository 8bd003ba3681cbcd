// Comparing a host run with an image run (sim/Reconcile.h): a difference in
// any field of any event, or in how a boot ends, is found and reported; two
// runs that agree compare equal.
#include "sim/Reconcile.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A run of one boot: a phase heading and a polling run of 65,535 reads.
sim::ComparedRun OneBoot() {
  sim::Event Poll{sim::EventKind::PortRead};
  Poll.TimeUs = 100;
  Poll.A = 0x3FD;
  Poll.Value = 0x20;
  Poll.Width = 1;
  Poll.Count = 65535;
  Poll.LastTimeUs = 100;
  sim::BootRecord Boot;
  Boot.How = sim::BootRecord::End::Completed;
  return {{Boot}, {{sim::PhaseEvent("DXE start-up"), Poll}}};
}

TEST(Reconcile, EveryFieldOfAnEventIsCompared) {
  const struct {
    const char *Field;
    std::function<void(sim::Event &)> Change;
  } Cases[] = {
      {"kind", [](sim::Event &E) { E.Kind = sim::EventKind::PortWrite; }},
      {"time", [](sim::Event &E) { E.TimeUs++; }},
      {"address", [](sim::Event &E) { E.A++; }},
      {"second operand", [](sim::Event &E) { E.B++; }},
      {"value", [](sim::Event &E) { E.Value++; }},
      {"width", [](sim::Event &E) { E.Width = 2; }},
      {"text", [](sim::Event &E) { E.Text = "x"; }},
      {"bytes", [](sim::Event &E) { E.Bytes = {1}; }},
      // A compacted run of repeats is one event: its count is what tells a
      // wait of 65,535 reads from one of 65,534.
      {"repeat count", [](sim::Event &E) { E.Count--; }},
      {"time of the last repeat", [](sim::Event &E) { E.LastTimeUs++; }},
  };
  const sim::ComparedRun Host = OneBoot();
  EXPECT_EQ(sim::FirstDifference(Host, OneBoot()), "");
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Field);
    sim::ComparedRun Image = OneBoot();
    C.Change(Image.Traces[0][1]);
    EXPECT_FALSE(sim::SameEvent(Host.Traces[0][1], Image.Traces[0][1]));
    std::string Difference = sim::FirstDifference(Host, Image);
    EXPECT_EQ(Difference.rfind("boot 1, event 1:\n", 0), 0u) << Difference;
  }
}

TEST(Reconcile, BootsThatEndDifferentlyOrNumberDifferentlyDiffer) {
  const sim::ComparedRun Host = OneBoot();
  sim::ComparedRun Image = OneBoot();
  Image.Boots[0].How = sim::BootRecord::End::Reset;
  EXPECT_NE(sim::FirstDifference(Host, Image).find("ends differently"), std::string::npos);
  Image = OneBoot();
  Image.Traces[0].pop_back();
  EXPECT_NE(sim::FirstDifference(Host, Image).find("images: (trace ends)"), std::string::npos);
  Image = OneBoot();
  Image.Boots.push_back(Image.Boots[0]);
  Image.Traces.push_back(Image.Traces[0]);
  EXPECT_EQ(sim::FirstDifference(Host, Image), "1 boot on the host, 2 with the images");
}

} // namespace
