// What the board says when the firmware gets no MAC from a VPD, from what it
// sees the firmware read: one note per way the reader gives up, naming the
// function and what to change. (boards/nic-vpd-gives-up.json shows the rest
// both ways.)
#include "pci/PciFixture.h"

#include "dxe/mac/Vpd.h"
#include "sim/PciDescription.h"

#include <functional>
#include <string>

namespace {

// Each case gets a board of its own, so that each function's notes are fresh.
class VpdNotesTest : public PciFixture {};

struct NoteCase {
  const char *Shows;
  std::function<void(sim::PciModel &, sim::PciFunctionModel &)> Build;
  const char *Note; // "" when the firmware gets its MAC and nothing is said
};

TEST_F(VpdNotesTest, EachWayTheReaderGivesUpGetsOneNote) {
  const NoteCase Cases[] = {
      {"a capability list that ends without VPD",
       [](sim::PciModel &, sim::PciFunctionModel &F) {
         F.Config[0x06] = 0x10;
         F.Config[0x34] = 0x40;
         F.Config[0x40] = 0x10; // PCI Express, last
       },
       "VPD: 7:00.0's capability list ends at 0x40 without a VPD capability (ID 3)"},
      {"a list that points back into itself",
       [](sim::PciModel &, sim::PciFunctionModel &F) {
         F.Config[0x34] = 0x50;
         F.Config[0x50] = 0x09;
         F.Config[0x51] = 0x60;
         F.Config[0x60] = 0x05;
         F.Config[0x61] = 0x50;
       },
       "VPD: 7:00.0's capability list loops (0x60 points back to 0x50)"},
      {"no capability list", [](sim::PciModel &, sim::PciFunctionModel &) {},
       "VPD: 7:00.0 has no capability list (capabilities pointer 0x00)"},
      {"a read that needs more polls than the firmware waits",
       [](sim::PciModel &P, sim::PciFunctionModel &F) {
         P.AddVpd(F, 0x60, sim::BuildVpdImage({{"VA", "1", {}}, {"V2", "0002C9A10001", {}}}), kVpdPollLimit);
       },
       "VPD: 7:00.0 did not complete the read of VPD address 0x00 in 4096 polls"},
      {"a read just within the wait, and the port's keyword there",
       [](sim::PciModel &P, sim::PciFunctionModel &F) {
         P.AddVpd(F, 0x60, sim::BuildVpdImage({{"VA", "1", {}}, {"V2", "0002C9A10001", {}}}), kVpdPollLimit - 1);
       },
       "VPD: 7:00.0 read; port count 1 (\"VA\" is \"1\"); MAC for port 1 (\"V2\")"},
  };
  for (const NoteCase &Case : Cases) {
    SCOPED_TRACE(Case.Shows);
    sim::Board Fresh;
    sim::AttachedBoard Attach(Fresh);
    sim::PciModel &P = sim::PciOf(Fresh);
    sim::PciFunctionModel &F = P.AddFunction(7, 0, 0, 0x101315B3, 0x020000);
    Case.Build(P, F);
    uint8_t Mac[6] = {};
    ReadMacFromVpd(0x0700, 1, Mac);
    P.NoteUnfinishedVpdRead();
    std::vector<std::string> Said;
    for (const sim::Event &E : Fresh.Log.Of(sim::EventKind::Note)) {
      if (E.Text.rfind("VPD: ", 0) == 0) {
        Said.push_back(E.Text);
      }
    }
    ASSERT_EQ(Said.size(), 1u);
    EXPECT_EQ(Said[0].rfind(Case.Note, 0), 0u) << Said[0];
  }
}

} // namespace
