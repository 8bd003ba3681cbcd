// Late-init processing: the presence check with its reset counter, the strap
// rules, the absent-device items and the option rule of device 1.
#include "pci/PciFixture.h"

#include "PcdTokens.h"
#include "dxe/core/LateInit.h"

#include <optional>

namespace {

// CMOS offset of the reset counter; the table test checks that every write to index port 0x70
// selects it.
constexpr uint8_t kCounter = 0x58;

// Gives the processing four root ports with locator tokens pointing at them; each test adds its
// own devices.
class LateInitTest : public PciFixture {
protected:
  // Installed in SetUp, so the processing finds a setup item control on the fixture's board.
  sim::SetupItemControl &Items = sim::SetupItemsOf(B);

  void SetUp() override {
    PciFixture::SetUp();
    Items.Install();
    // Device 1 below 0:01.0 (bus 0x11), device 3 below 0:01.2 (bus 0x13);
    // devices 2 and 4 below 0:01.1 and 0:01.3 (buses 0x12, 0x14).
    for (unsigned Device = 1; Device <= 4; Device++) {
      static const UINTN Tokens[] = {PcdLanLocator1, PcdLanLocator2, PcdLanLocator3, PcdLanLocator4};
      // Each locator token takes the value AddRootPort returns for root port Device - 1, whose
      // secondary bus is 0x10 + Device.
      Token(Tokens[Device - 1], AddRootPort(Device - 1, (uint8_t)(0x10 + Device)));
    }
  }

  // Function 0 of device 0 on that device's bus, class 0x020000, which is an Ethernet controller
  // in PCI class codes.
  sim::PciFunctionModel &AddDevice(unsigned Device, uint32_t Identifier) {
    return Pci.AddFunction(0x10 + Device, 0, 0, Identifier, 0x020000);
  }

  // Runs the notification; true when it ended in the reset request.
  bool Trigger() {
    // A real event handle is created first, because the processing may close the event it is
    // given.
    EFI_EVENT Event = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLateInitTrigger, nullptr, &Event);
    try {
      OnLateInitTrigger(Event, nullptr);
    } catch (const sim::BoardStop &Stop) {
      // A stop other than a reset, such as a halt, fails here but is still reported as true.
      EXPECT_EQ((int)Stop.Why, (int)sim::BoardStop::Reason::Reset);
      return true;
    }
    return false;
  }
};

// Board is the board id token, and Subsystem goes into config offset 0x2C of device 1, the PCI
// subsystem dword.
struct PresenceCase {
  const char *Name;
  uint8_t Board;
  bool Device1Answers;
  uint32_t Subsystem;
  bool Device3Answers;
  uint8_t CounterBefore;
  bool Resets;
  std::optional<uint8_t> CounterAfter; // nothing: CMOS not written
  bool CounterRead;
};

TEST_F(LateInitTest, PresenceCheckDecisionTable) {
  // Boards 12 and 14 run the check; 13 and 0 touch no CMOS. When all devices answer, the counter
  // is written 0 unread. When one is silent, it is read: below 3 it is raised by one and the board
  // resets, while at 3 or above (0xFF too) it goes to 0 and the boot goes on. Device 3 counts only
  // when device 1's subsystem is 0x091F.
  const PresenceCase Cases[] = {
      {"device 1 silent, counter 0", 12, false, 0, false, 0, true, 1, true},
      {"device 1 silent, counter 1", 14, false, 0, false, 1, true, 2, true},
      {"device 1 silent, counter 2", 14, false, 0, false, 2, true, 3, true},
      {"device 1 silent, counter 3", 12, false, 0, false, 3, false, 0, true},
      {"device 1 silent, counter 0xFF", 12, false, 0, false, 0xFF, false, 0, true},
      {"device 3 required and silent, counter 0", 12, true, 0x091F, false, 0, true, 1, true},
      {"device 3 required and silent, counter 3", 14, true, 0x091F, false, 3, false, 0, true},
      {"device 3 required and answering", 12, true, 0x091F, true, 2, false, 0, false},
      {"device 3 not required", 12, true, 0x10001028, false, 2, false, 0, false},
      {"board 13 has no check", 13, false, 0, false, 2, false, std::nullopt, false},
      {"board 0 has no check", 0, false, 0, false, 2, false, std::nullopt, false},
  };
  for (const PresenceCase &C : Cases) {
    // Each case gets a fresh board, so the counter, the log and the driver state of one case
    // cannot leak into the next.
    sim::Board Fresh;
    sim::AttachedBoard AttachFresh(Fresh);
    sim::ResetDxeDriverState();
    gBS = &Fresh.Dxe.BootServices;
    Fresh.Dxe.Install(gPcdProtocolGuid, &Fresh.Pcd.Protocol);
    sim::SetupItemsOf(Fresh).Install();
    sim::PciModel &P = sim::PciOf(Fresh);
    // Locators 0x08 and 0x0A are expected to reach the bridges to buses 0x11 and 0x13, where
    // devices 1 and 3 sit.
    P.SetRootBusRange(0, 0, 0xFF);
    P.AddBridge(0, 1, 0, 0x11, 0x11);
    P.AddBridge(0, 1, 2, 0x13, 0x13);
    Fresh.Pcd.Preset(PcdLanLocator1, 0x08);
    Fresh.Pcd.Preset(PcdLanLocator3, 0x0A);
    Fresh.Pcd.Preset(PcdBoardId, C.Board);
    if (C.Device1Answers) {
      P.AddFunction(0x11, 0, 0, 0x15218086, 0x020000).Store(0x2C, 4, C.Subsystem);
    }
    if (C.Device3Answers) {
      P.AddFunction(0x13, 0, 0, 0x15218086, 0x020000);
    }
    Fresh.Cmos[kCounter] = C.CounterBefore;
    EFI_EVENT Event = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLateInitTrigger, nullptr, &Event);
    bool Reset = false;
    try {
      OnLateInitTrigger(Event, nullptr);
    } catch (const sim::BoardStop &Stop) {
      Reset = Stop.Why == sim::BoardStop::Reason::Reset;
    }
    EXPECT_EQ(Reset, C.Resets) << C.Name;
    std::vector<uint64_t> IndexWrites, DataWrites, ResetWrites;
    size_t DataReads = 0;
    for (const sim::Event &E : Fresh.Log.All()) {
      // Port 0x70 takes the CMOS index, 0x71 the data, and 0xCF9 the reset request.
      if (E.Kind == sim::EventKind::PortWrite && E.A == 0x70) IndexWrites.push_back(E.Value);
      if (E.Kind == sim::EventKind::PortWrite && E.A == 0x71) DataWrites.push_back(E.Value);
      if (E.Kind == sim::EventKind::PortWrite && E.A == 0xCF9) ResetWrites.push_back(E.Value);
      if (E.Kind == sim::EventKind::PortRead && E.A == 0x71) DataReads++;
    }
    for (uint64_t Index : IndexWrites) {
      EXPECT_EQ(Index, kCounter) << C.Name;
    }
    if (C.CounterAfter) {
      EXPECT_EQ(DataWrites, std::vector<uint64_t>{*C.CounterAfter}) << C.Name;
      EXPECT_EQ(Fresh.Cmos[kCounter], *C.CounterAfter) << C.Name;
    } else {
      EXPECT_TRUE(IndexWrites.empty() && DataWrites.empty()) << C.Name;
    }
    EXPECT_EQ(DataReads, C.CounterRead ? 1u : 0u) << C.Name;
    // A reset is exactly one write of 6 to port 0xCF9; any other run writes nothing there.
    EXPECT_EQ(ResetWrites, C.Resets ? std::vector<uint64_t>{6} : std::vector<uint64_t>{}) << C.Name;
    // Setup items are hidden only when the boot goes on.
    EXPECT_EQ(Fresh.Log.Of(sim::EventKind::SetupItemHidden).empty(), C.Resets) << C.Name;
  }
}

// The values of strap tokens 444 and 445 and the items they hide, which come before the device
// rules' items.
struct StrapCase {
  uint8_t Strap444, Strap445;
  std::vector<uint16_t> Items;
};

TEST_F(LateInitTest, StrapRules) {
  // 444 at 3 or 6 hides the seven odd items 1837 to 1849; the other values tried hide none.
  const std::vector<uint16_t> All444 = {1837, 1839, 1841, 1843, 1845, 1847, 1849};
  auto Plus = [](std::vector<uint16_t> A, std::vector<uint16_t> Tail) {
    A.insert(A.end(), Tail.begin(), Tail.end());
    return A;
  };
  // 445 at 6 adds 1837 and at 5 adds 1847 and 1849, even after 444 has hidden them, so duplicates
  // are expected; 2/7 and 7/4 add nothing.
  const StrapCase Cases[] = {
      {0, 0, {}},
      {3, 0, All444},
      {6, 0, All444},
      {6, 5, Plus(All444, {1847, 1849})},
      {3, 6, Plus(All444, {1837})},
      {0, 6, {1837}},
      {0, 5, {1847, 1849}},
      {2, 7, {}},
      {7, 4, {}},
  };
  for (unsigned Device = 1; Device <= 4; Device++) {
    AddDevice(Device, 0x15218086);
  }
  for (const StrapCase &C : Cases) {
    Token(PcdStrap444, C.Strap444);
    Token(PcdStrap445, C.Strap445);
    // The devices stay between cases, so each case sees the same PCI setup while the log holds
    // only this trigger's calls.
    B.Log.Clear();
    EXPECT_FALSE(Trigger());
    // Devices all answer, device 1 keeps option 1816: the device rules add 1817, 1818.
    EXPECT_EQ(HiddenItems(), Plus(C.Items, {1817, 1818})) << (int)C.Strap444 << "/" << (int)C.Strap445;
  }
}

// Device 1's identifier, the dword stored at config offset 0x30 (the PCI expansion ROM base), and
// the items expected hidden.
struct OptionCase {
  std::optional<uint32_t> Identifier; // nothing: device 1 silent
  uint32_t Rom;
  std::vector<uint16_t> Items;
};

TEST_F(LateInitTest, AbsentDevicesAndTheOptionRuleOfDevice1) {
  // From the rows: 0x15218086 with a ROM of 0xFE000000, and 0x165F14E4 with a ROM of 1, hide 1816
  // in place of 1818. 0x15728086 with an all-ones ROM hides 1816 and 1818. A silent device 1 hides
  // 1816 twice, then 1818.
  const OptionCase Cases[] = {
      {0x15218086, 0, {1817, 1818}},
      {0x10FB8086, 0xFFFFFFFF, {1817, 1818}},
      {0x15338086, 0, {1817, 1818}},
      {0x15218086, 0xFE000000, {1816, 1817}},
      {0x165F14E4, 0x00000001, {1816, 1817}},
      {0x165F14E4, 0, {1816, 1818}},
      {0x15728086, 0xFFFFFFFF, {1816, 1818}},
      {std::nullopt, 0, {1816, 1816, 1818}},
  };
  for (unsigned Device = 2; Device <= 4; Device++) {
    AddDevice(Device, 0x15218086);
  }
  for (const OptionCase &C : Cases) {
    // A silent device is modelled as an all-ones identifier, with its whole config space then
    // filled with 0xFF.
    sim::PciFunctionModel &F = AddDevice(1, C.Identifier.value_or(0xFFFFFFFF));
    F.Store(0x30, 4, C.Rom);
    if (!C.Identifier) {
      F.Config.fill(0xFF);
    }
    B.Log.Clear();
    EXPECT_FALSE(Trigger());
    EXPECT_EQ(HiddenItems(), C.Items) << std::hex << C.Identifier.value_or(0xFFFFFFFF) << " rom " << C.Rom;
  }
}

// With only devices 1 and 3 present, 1817 and 1818 come from device 1's rules, and 1820 and 1824
// from the silent devices 2 and 4.
TEST_F(LateInitTest, EachSilentDeviceHidesItsItem) {
  AddDevice(1, 0x15218086);
  AddDevice(3, 0x15218086);
  EXPECT_FALSE(Trigger());
  EXPECT_EQ(HiddenItems(), (std::vector<uint16_t>{1817, 1818, 1820, 1824}));
  for (const sim::Event &E : B.Log.Of(sim::EventKind::SetupItemHidden)) {
    EXPECT_EQ(E.Text, "Setup");
  }
}

// Without a setup item control, the notification only closes its event: no port writes, no
// memory-mapped reads, no hidden items, even on board 12 with a strap set.
TEST_F(LateInitTest, MissingSetupItemControlStopsEverything) {
  sim::Board Fresh;
  sim::AttachedBoard AttachFresh(Fresh);
  sim::ResetDxeDriverState();
  gBS = &Fresh.Dxe.BootServices;
  Fresh.Dxe.Install(gPcdProtocolGuid, &Fresh.Pcd.Protocol);
  Fresh.Pcd.Preset(PcdBoardId, 12);
  Fresh.Pcd.Preset(PcdStrap444, 3);
  EFI_EVENT Event = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLateInitTrigger, nullptr, &Event);
  OnLateInitTrigger(Event, nullptr);
  EXPECT_TRUE(Fresh.Log.Of(sim::EventKind::PortWrite).empty());
  EXPECT_TRUE(Fresh.Log.Of(sim::EventKind::SetupItemHidden).empty());
  EXPECT_TRUE(Fresh.Log.Of(sim::EventKind::MmioRead).empty());
  EXPECT_EQ(Fresh.Log.Of(sim::EventKind::EventClosed).size(), 1u);
}

// Every HideItem call fails, yet all eight requests are still made in order, the strap items
// first, and none is recorded as hidden.
TEST_F(LateInitTest, FailingHideItemDoesNotStopTheOtherCalls) {
  Items.Answer = EFI_DEVICE_ERROR;
  Token(PcdStrap445, 5);
  EXPECT_FALSE(Trigger());
  EXPECT_EQ(Items.Requests, (std::vector<uint16_t>{1847, 1849, 1816, 1816, 1818, 1820, 1822, 1824}));
  EXPECT_TRUE(HiddenItems().empty());
}

// DriverEntry registers for the trigger, and the trigger is then installed twice; only the first
// installation runs the notification.
TEST_F(LateInitTest, RunsOnceWhenTheTriggerIsInstalledTwice) {
  Token(PcdStrap445, 6);
  for (unsigned Device = 1; Device <= 4; Device++) {
    AddDevice(Device, 0x15218086);
  }
  ASSERT_EQ(DriverEntry(B.Dxe.ImageHandle, &B.Dxe.SystemTable), EFI_SUCCESS);
  sim::InstallLateInitTriggerNow(B);
  sim::InstallLateInitTriggerNow(B);
  // 445 at 6 adds 1837, and then device 1's rules add 1817 and 1818.
  EXPECT_EQ(HiddenItems(), (std::vector<uint16_t>{1837, 1817, 1818}));
  size_t Runs = 0;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::NotifyRun)) {
    Runs += E.Text.find("OnLateInitTrigger") != std::string::npos;
  }
  EXPECT_EQ(Runs, 1u);
}

} // namespace
