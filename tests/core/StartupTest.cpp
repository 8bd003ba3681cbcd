// Image entry, start-up order, driver entry and the PCD interface cache.
#include "support/DxeFixture.h"

#include "dxe/core/BoardHooks.h"
#include "dxe/heap/HeapRegistry.h"
#include "sim/Hob.h"
#include "sim/Platform.h"

using sim::EventKind;

namespace {
// Only its address matters; it is installed under the late-init trigger GUID.
uint64_t gTriggerInterface;

class StartupTest : public DxeFixture {
protected:
  EFI_STATUS Entry() { return ImageEntry(B.Dxe.ImageHandle, &B.Dxe.SystemTable); }
  void InstallTrigger() { B.Dxe.Install(gLateInitTriggerProtocolGuid, &gTriggerInterface); }
  // Counts NotifyRun events whose text is exactly OnLateInitTrigger.
  unsigned LateInitRuns() const {
    unsigned Runs = 0;
    for (const auto &E : Of(EventKind::NotifyRun)) {
      Runs += E.Text == "OnLateInitTrigger" ? 1 : 0;
    }
    return Runs;
  }
};

// gST and gBS are cleared first, so the checks prove that ImageEntry set them.
TEST_F(StartupTest, RecordsServiceTablesThenPublishesListAndHooksInOrder) {
  InstallPcd();
  gST = nullptr;
  gBS = nullptr;
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(gST, &B.Dxe.SystemTable);
  EXPECT_EQ(gBS, &B.Dxe.BootServices);
  EXPECT_EQ(gRT, &B.Dxe.RuntimeServices);
  EXPECT_EQ(gImageHandle, B.Dxe.ImageHandle);
  // The test's own PCD install comes first, then the list, then the hooks, which is the order
  // entry must keep.
  std::vector<std::string> Expected = {"PcdProtocol", "HeapBufferListProtocol", "BoardHooksProtocol"};
  EXPECT_EQ(InstalledProtocols(), Expected);
  EXPECT_EQ(B.Dxe.Find(gBoardHooksProtocolGuid), (void *)&mBoardHooksProtocol);
  // The late-init event is armed but has not run.
  ASSERT_EQ(Of(EventKind::EventCreated).back().Text, "OnLateInitTrigger");
  EXPECT_EQ(LateInitRuns(), 0u);
}

TEST_F(StartupTest, FailedHooksInstallationStillReturnsSuccess) {
  // The fault fails only the hooks installation; entry still succeeds and the late-init
  // registration still happens.
  B.Dxe.Faults.push_back({"InstallProtocolInterface", gBoardHooksProtocolGuid, {}, 0, EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(B.Dxe.Find(gBoardHooksProtocolGuid), nullptr);
  InstallTrigger(); // late-init is still armed
  EXPECT_EQ(LateInitRuns(), 1u);
}

// The installation made before entry is ignored; of the two later ones, only the first runs the
// notification.
TEST_F(StartupTest, LateInitRunsOnceForLaterInstallationsOnly) {
  InstallTrigger();
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(LateInitRuns(), 0u) << "an installation before the registration must not fire it";
  InstallTrigger();
  InstallTrigger();
  EXPECT_EQ(LateInitRuns(), 1u);
}

TEST_F(StartupTest, NoNotificationWhenTheEventCannotBeCreated) {
  // When CreateEvent fails, DriverEntry still returns success, but no notification is ever
  // registered.
  B.Dxe.Faults.push_back({"CreateEvent", {}, {}, 0, EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(DriverEntry(B.Dxe.ImageHandle, &B.Dxe.SystemTable), EFI_SUCCESS);
  InstallTrigger();
  EXPECT_EQ(LateInitRuns(), 0u);
}

// An earlier driver's list is already installed: entry must use its head rather than install a
// second list, and must leave it empty despite the HOB.
TEST_F(StartupTest, AdoptsTheListOfAnEarlierDriver) {
  HeapBufferListInterface Earlier{1, {}};
  Earlier.ListHead.ForwardLink = Earlier.ListHead.BackLink = &Earlier.ListHead;
  B.Dxe.Install(gHeapBufferListProtocolGuid, &Earlier);
  HeapBufferHeader Header{kHeapBufferSignature, 0xA014, 4, 0, 1, {}};
  B.Dxe.AddConfigurationTable(gEfiHobListGuid, sim::BuildHobList(B.Ram, {sim::HeapBufferHob(Header, {1, 2, 3, 4})}));
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(B.Dxe.Count(gHeapBufferListProtocolGuid), 1u);
  EXPECT_EQ(mActiveHeapBufferList, &Earlier.ListHead);
  EXPECT_EQ(Earlier.ListHead.ForwardLink, &Earlier.ListHead) << "no HOB may be scanned into the adopted list";
  for (const auto &E : Of(EventKind::PoolAllocated)) {
    // A pool allocation of 36 bytes, the buffer's 4 plus 32, is taken as a node made for the HOB's
    // buffer.
    EXPECT_NE(E.B, 4u + 32u) << "no node may be made for the HOB's buffer";
  }
}

TEST_F(StartupTest, ListInstallationFailureIsFatalAndStartupGoesOnWhenAnAgentAnswers) {
  // An error and a warning status both count as failure: with an agent answering, one fatal
  // report, 0x70268, is logged and entry still returns success.
  for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_WARN_UNKNOWN_GLYPH}) {
    SCOPED_TRACE(Status);
    B.Log.Clear();
    // Driver state is reset for each status, so the second pass starts like a first load.
    sim::ResetDxeDriverState();
    B.Dxe.Faults = {{"InstallProtocolInterface", gHeapBufferListProtocolGuid, {}, 1, Status}};
    B.DebugAgentAnswer = 1;
    EXPECT_EQ(Entry(), EFI_SUCCESS);
    EXPECT_EQ(FatalCodes(), std::vector<uint32_t>{0x70268});
  }
}

TEST_F(StartupTest, ListInstallationFailureHaltsWithoutAnAgent) {
  B.Dxe.Faults.push_back({"InstallProtocolInterface", gHeapBufferListProtocolGuid, {}, 0, EFI_DEVICE_ERROR});
  // Without an agent, the fatal report halts; since no event is created afterwards, DriverEntry
  // never ran.
  EXPECT_TRUE(Stops([&] { Entry(); }, sim::BoardStop::Reason::Halt));
  ASSERT_TRUE(B.Halted.has_value());
  EXPECT_EQ(B.Halted->Code, 0x70268u);
  EXPECT_EQ(Of(EventKind::Halt).size(), 1u);
  EXPECT_TRUE(Of(EventKind::EventCreated).empty()) << "the driver entry must not run after the halt";
}

TEST_F(StartupTest, PcdInterfaceIsLocatedOnceOnceItExists) {
  auto Locates = [&] {
    unsigned Count = 0;
    for (const auto &E : Of(EventKind::ProtocolLocated)) {
      Count += E.Text == "PcdProtocol" ? 1 : 0;
    }
    return Count;
  };
  // Token 4 is preset to 12 before the protocol exists, so reading 12 later proves the real
  // database answers.
  B.Pcd.Preset(4, 12);
  // Absent: each call looks again, and the stand-in reads every token as 0.
  for (int Call = 0; Call < 3; Call++) {
    PCD_PROTOCOL *Pcd = GetPcdInterface();
    ASSERT_NE(Pcd, nullptr);
    EXPECT_EQ(Pcd->Get8(4), 0);
    EXPECT_EQ(Pcd->Get32(1), 0u);
    EXPECT_EQ(Pcd->Get64(580), 0u);
    EXPECT_TRUE(EFI_ERROR(Pcd->Set64(580, 1)));
  }
  // Three calls make three lookups: an absent protocol is not cached.
  EXPECT_EQ(Locates(), 3u);
  InstallPcd();
  for (int Call = 0; Call < 5; Call++) {
    EXPECT_EQ(GetPcdInterface()->Get8(4), 12);
  }
  // Five calls after installation add only one lookup, since the found interface is kept in
  // mPcdInterface.
  EXPECT_EQ(Locates(), 4u);
  EXPECT_EQ(mPcdInterface, &B.Pcd.Protocol);
}

TEST_F(StartupTest, DriverRunsWithoutAPcdDatabase) {
  // The late-init processing reads tokens through the stand-in; nothing
  // crashes and the tokens read as defaults.
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  // The trigger fires the notification right after entry, with no PCD protocol installed.
  InstallTrigger();
  EXPECT_EQ(LateInitRuns(), 1u);
}

} // namespace
