// Late-init and MAC collection on described boards, across boots: the reset
// loop of a silent device, the board files of each controller family, and
// the platform peers' settings.
#include "sim/Runner.h"

#include "sim/SetupItems.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// BOARDS_DIR comes from the build; the files named in the tests are read from it.
std::string BoardFile(const std::string &Name) {
  return (std::filesystem::path(BOARDS_DIR) / Name).string();
}

// Collects the values written to port 0x71 in one boot, in order; LateInitTest shows these as the
// counter writes made after index 0x58 goes to port 0x70.
std::vector<uint64_t> CounterWrites(const sim::Board &B) {
  std::vector<uint64_t> Values;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::PortWrite)) {
    if (E.A == 0x71) {
      Values.push_back(E.Value);
    }
  }
  return Values;
}

// Item numbers of the SetupItemHidden events, in log order, with duplicates kept.
std::vector<uint16_t> Hidden(const sim::Board &B) {
  std::vector<uint16_t> Items;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::SetupItemHidden)) {
    Items.push_back((uint16_t)E.Value);
  }
  return Items;
}

// A board 12 whose only bridge leads to bus 5 and which describes no functions, so the device
// named by locator 1 cannot answer; installLateInitTrigger makes the trigger appear during the
// boot.
const char kSilentBoard12[] = R"({
  "name": "silent device 1 on board 12",
  "tokens": { "PcdBoardId": 12, "PcdLanLocator1": "0x09" },
  "pci": {
    "rootComplexes": [ { "base": 0, "limit": "0x3F" } ],
    "bridges": [ { "at": "0:01.1", "secondary": 5, "subordinate": 5 } ]
  },
  "platform": [ "installLateInitTrigger" ]
})";

// The counter must carry across boots: each resetting boot writes one more than the last (1, 2,
// 3), and the fourth writes 0 and completes.
TEST(LateInitAcrossBoots, SilentDeviceResetsThreeTimesThenTheBootGoesOn) {
  sim::Runner R(sim::ParseBoardDescription("board12", kSilentBoard12));
  std::vector<sim::BootRecord> Boots = R.Run();
  ASSERT_EQ(Boots.size(), 4u);
  const std::vector<uint64_t> Expected[] = {{1}, {2}, {3}, {0}};
  for (size_t Index = 0; Index < 4; Index++) {
    EXPECT_EQ(Boots[Index].How, Index < 3 ? sim::BootRecord::End::Reset : sim::BootRecord::End::Completed) << Index;
    EXPECT_EQ(CounterWrites(*R.Boards()[Index]), Expected[Index]) << "boot " << Index + 1;
    // Only the boots that end in a reset log a Reset event.
    EXPECT_EQ(R.Boards()[Index]->Log.Of(sim::EventKind::Reset).size(), Index < 3 ? 1u : 0u);
  }
  EXPECT_EQ(R.Boards()[3]->Cmos[0x58], 0);
  // The last boot hides the silent device's item and keeps option 1817. The
  // unset locators of devices 2-4 name 0:00.0, whose bus 0 answers.
  EXPECT_EQ(Hidden(*R.Boards()[3]), (std::vector<uint16_t>{1816, 1816, 1818}));
}

TEST(LateInitAcrossBoots, MissingSetupItemControlMeansNoCheckAndNoReset) {
  std::string Text = kSilentBoard12;
  // The new key is inserted just before "platform", so it lands inside the same object, with its
  // own trailing comma.
  Text.insert(Text.find("\"platform\""), "\"setupItemControl\": \"absent\",\n  ");
  sim::Runner R(sim::ParseBoardDescription("board12", Text));
  std::vector<sim::BootRecord> Boots = R.Run();
  ASSERT_EQ(Boots.size(), 1u);
  EXPECT_EQ(Boots[0].How, sim::BootRecord::End::Completed);
  EXPECT_TRUE(CounterWrites(*R.Boards()[0]).empty());
}

// The file installs the trigger three times, once before the driver registers; just one
// notification may run.
TEST(LateInitAcrossBoots, TriggerBeforeEntryIsNotSeenAndTwoLaterOnesRunItOnce) {
  sim::Runner R(sim::LoadBoardDescription(BoardFile("lateinit-trigger-twice.json")));
  std::vector<sim::BootRecord> Boots = R.Run();
  ASSERT_EQ(Boots.size(), 1u);
  const sim::Board &B = *R.Boards()[0];
  size_t Installs = 0, Runs = 0;
  for (const sim::Event &E : B.Log.All()) {
    // Adding a bool counts 0 or 1 for each event.
    Installs += E.Kind == sim::EventKind::ProtocolInstalled && E.Text == "LateInitTriggerProtocol";
    Runs += E.Kind == sim::EventKind::NotifyRun && E.Text.find("OnLateInitTrigger") != std::string::npos;
  }
  EXPECT_EQ(Installs, 3u);
  EXPECT_EQ(Runs, 1u);
  // Strap 445 = 6, then device 1 with an expansion ROM keeps option 1818.
  EXPECT_EQ(Hidden(B), (std::vector<uint16_t>{1837, 1816, 1817}));
}

// The expected boot count and the two MAC list payloads, each a count byte followed by 6-byte
// entries.
struct BoardCase {
  const char *File;
  unsigned Boots;
  std::vector<uint8_t> ListA; // count and entries
  std::vector<uint8_t> ListB;
};

TEST(BoardFiles, EachBootsAndReportsItsMacLists) {
  // Three entries take 1 + 3 * 6 = 19 bytes; nic-default's list B has zeros in its last two
  // entries, and board8's list B is 19 bytes of 0xA5.
  const BoardCase Cases[] = {
      {"nic-vpd.json", 1, {1, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x01},
       {3, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x02, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x02, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x02}},
      {"nic-broadcom-165f.json", 1, {1, 0x00, 0x10, 0x18, 0xA0, 0x00, 0x01},
       {3, 0x00, 0x10, 0x18, 0xA0, 0x00, 0x02, 0x00, 0x10, 0x18, 0xA0, 0x00, 0x03, 0x00, 0x10, 0x18, 0xA0, 0x00, 0x04}},
      {"nic-broadcom-16d8.json", 1, {1, 0x00, 0x0A, 0xF7, 0xB0, 0x00, 0x10},
       {3, 0x00, 0x0A, 0xF7, 0xB0, 0x00, 0x22, 0x00, 0x0A, 0xF7, 0xB0, 0x00, 0x22, 0x00, 0x0A, 0xF7, 0xB0, 0x00, 0x23}},
      {"nic-broadcom-other.json", 1, {1, 0x00, 0x0A, 0xF7, 0xC0, 0x00, 0x10},
       {3, 0x00, 0x0A, 0xF7, 0xC0, 0x00, 0x21, 0x00, 0x0A, 0xF7, 0xC0, 0x00, 0x22, 0x00, 0x0A, 0xF7, 0xC0, 0x00, 0x23}},
      {"nic-intel-port-address.json", 1, {1, 0x3C, 0xFD, 0xFE, 0x00, 0x00, 0x01},
       {3, 0x3C, 0xFD, 0xFE, 0x00, 0x00, 0x02, 0x3C, 0xFD, 0xFE, 0x00, 0x00, 0x03, 0x3C, 0xFD, 0xFE, 0x00, 0x00, 0x04}},
      {"nic-default.json", 1, {1, 0xA0, 0x36, 0x9F, 0x00, 0x00, 0x01},
       {3, 0xA0, 0x36, 0x9F, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"board7-shared-vpd.json", 1, {1, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x01},
       {3, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x02, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x03, 0x00, 0x02, 0xC9, 0xA1, 0x00, 0x04}},
      {"board8.json", 1, {0}, std::vector<uint8_t>(19, 0xA5)},
      {"board12-silent-nic.json", 4, {0},
       {3, 0xA0, 0x36, 0x9F, 0x00, 0x00, 0x03, 0xA0, 0x36, 0x9F, 0x00, 0x00, 0x04, 0xA0, 0x36, 0x9F, 0x00, 0x00, 0x05}},
  };
  // Each file must end in a completed boot whose last board logs exactly two MacList events, list
  // A and then list B, with these bytes.
  for (const BoardCase &C : Cases) {
    sim::Runner R(sim::LoadBoardDescription(BoardFile(C.File)));
    std::vector<sim::BootRecord> Boots = R.Run();
    ASSERT_EQ(Boots.size(), C.Boots) << C.File;
    EXPECT_EQ(Boots.back().How, sim::BootRecord::End::Completed) << C.File;
    auto Lists = R.Boards().back()->Log.Of(sim::EventKind::MacList);
    ASSERT_EQ(Lists.size(), 2u) << C.File;
    // rfind from position 0 tests only for a prefix, returning 0 when the text starts with the
    // label.
    EXPECT_EQ(Lists[0].Text.rfind("list A (device 1)", 0), 0u) << C.File;
    EXPECT_EQ(Lists[0].Bytes, C.ListA) << C.File;
    EXPECT_EQ(Lists[1].Text.rfind("list B (devices 2-4)", 0), 0u) << C.File;
    EXPECT_EQ(Lists[1].Bytes, C.ListB) << C.File;
  }
}

// A bad pci fragment and the JSON path its DescriptionError must name.
struct BadPciCase {
  const char *Pci;
  const char *Path;
};

TEST(BoardFiles, PciSectionErrorsNameThePath) {
  // The cases: no function part, a device number of 0x20 (beyond PCI's 0..31), a two-byte MAC, a
  // bar0 of mem16, a one-letter VPD keyword name, a bus of 300, a root complex index of 4, and a
  // buses key.
  const BadPciCase Cases[] = {
      {R"({"functions": [{"at": "5:00", "id": 1}]})", "$.pci.functions[0].at"},
      {R"({"functions": [{"at": "5:20.0", "id": 1}]})", "$.pci.functions[0].at"},
      {R"({"functions": [{"at": "5:00.0", "id": 1, "mac": "00 11"}]})", "$.pci.functions[0].mac"},
      {R"({"functions": [{"at": "5:00.0", "id": 1, "bar0": "mem16"}]})", "$.pci.functions[0].bar0"},
      {R"({"functions": [{"at": "5:00.0", "id": 1, "vpd": {"keywords": [{"name": "V", "data": "1"}]}}]})",
       "$.pci.functions[0].vpd.keywords[0].name"},
      {R"({"bridges": [{"at": "0:01.0", "secondary": 300, "subordinate": 5}]})", "$.pci.bridges[0].secondary"},
      {R"({"rootComplexes": [{"index": 4, "base": 0, "limit": 1}]})", "$.pci.rootComplexes[0].index"},
      {R"({"buses": []})", "$.pci.buses"},
  };
  for (const BadPciCase &C : Cases) {
    // Each fragment becomes the value of the top-level pci key, so every path starts at $.pci.
    std::string Text = std::string(R"({"pci": )") + C.Pci + "}";
    try {
      sim::ParseBoardDescription("bad.json", Text);
      // Reaching this line means an invalid fragment raised no exception.
      ADD_FAILURE() << C.Pci << " was accepted";
    } catch (const sim::DescriptionError &E) {
      EXPECT_EQ(E.Path, C.Path) << C.Pci;
    }
  }
}

} // namespace
