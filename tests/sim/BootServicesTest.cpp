// The virtual board's boot services behave as the driver relies on: protocol
// notifications for later installations only, notify functions at
// TPL_CALLBACK, event groups, closed events, injected failures.
#include "support/DxeFixture.h"

#include "sim/Hob.h"

#include <vector>

namespace {

// Holds the Context string of each notify run in call order; each test clears it first, since it
// lives across tests in this file.
std::vector<std::string> gCalls;
// Holds the TPL in effect during the latest Record run, read from the board's DXE state rather
// than asked of the boot services.
EFI_TPL gTplSeen;

class BootServicesTest : public DxeFixture {};

// Context must point to a NUL-terminated string. Record copies that string into gCalls and
// captures the TPL at which the notify function runs.
VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
  gCalls.push_back(static_cast<const char *>(Context));
  gTplSeen = sim::Board::Current().Dxe.CurrentTpl;
}

// Signals another callback-level event from inside a notify function: it must
// run after this one returns, not nested inside it.
EFI_EVENT gSecond;
// Writes a marker before and after signalling gSecond, so the order in gCalls shows whether
// gSecond's notify ran nested between them or after this function returned.
VOID EFIAPI SignalSecond(EFI_EVENT Event, VOID *Context) {
  gCalls.push_back("outer begins");
  gBS->SignalEvent(gSecond);
  gCalls.push_back("outer ends");
}

TEST_F(BootServicesTest, ProtocolNotifyFiresForLaterInstallationsAtCallbackLevel) {
  gCalls.clear();
  uint64_t Interface = 0;
  EFI_GUID Guid = gLateInitTriggerProtocolGuid;
  // This installation comes before registration, so it must not queue the notify; gCalls stays
  // empty after registering.
  B.Dxe.Install(Guid, &Interface);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (VOID *)"notify", &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&Guid, Event, &Registration), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  B.Dxe.Install(Guid, &Interface);
  EXPECT_EQ(gCalls, std::vector<std::string>{"notify"});
  EXPECT_EQ(gTplSeen, TPL_CALLBACK);
  // Once the notify has returned, the level is back to TPL_APPLICATION, which the notify itself
  // saw as TPL_CALLBACK.
  EXPECT_EQ(B.Dxe.CurrentTpl, TPL_APPLICATION);
  gBS->CloseEvent(Event);
  B.Dxe.Install(Guid, &Interface);
  EXPECT_EQ(gCalls.size(), 1u) << "a closed event never runs";
  // A closed handle is refused outright rather than queued or run.
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_INVALID_PARAMETER);
}

TEST_F(BootServicesTest, SignalFromANotifyFunctionRunsAfterIt) {
  gCalls.clear();
  EFI_EVENT Outer = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalSecond, nullptr, &Outer);
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (VOID *)"second", &gSecond);
  gBS->SignalEvent(Outer);
  // Both events sit at TPL_CALLBACK, so "second" waits until SignalSecond returns and only then
  // appends.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"outer begins", "outer ends", "second"}));
}

TEST_F(BootServicesTest, GroupSignalReachesEveryOpenMember) {
  gCalls.clear();
  EFI_EVENT A = nullptr, Bv = nullptr, C = nullptr;
  // A and Bv share the end-of-DXE group and C is in another group. Bv is closed before the group
  // signal, so only "a" runs; "other" never does.
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "a", &gEfiEndOfDxeEventGroupGuid, &A);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "b", &gEfiEndOfDxeEventGroupGuid, &Bv);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "other", &gS3SaveCommGuid, &C);
  gBS->CloseEvent(Bv);
  B.Dxe.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(gCalls, std::vector<std::string>{"a"});
  gBS->SignalEvent(A); // signalling a member signals the group
  EXPECT_EQ(gCalls, (std::vector<std::string>{"a", "a"}));
}

TEST_F(BootServicesTest, InjectedFailuresHitTheNamedCallOnly) {
  // The AllocatePool entry counts only EfiRuntimeServicesData calls and fails the second of them.
  // Traced: call 1 (runtime) succeeds, the boot-services call does not match, and the next runtime
  // call is number 2, so it fails. The runtime call after that succeeds. The CreateEventEx entry,
  // with call 0, answers every call.
  B.Dxe.Faults = {{"AllocatePool", {}, EfiRuntimeServicesData, 2, EFI_OUT_OF_RESOURCES},
                  {"CreateEventEx", {}, {}, 0, EFI_WARN_UNKNOWN_GLYPH}};
  VOID *Block = nullptr;
  EXPECT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 8, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 8, &Block), EFI_SUCCESS);
  // Block comes from the last successful allocation; freeing it twice shows the pool tracks freed
  // blocks.
  EXPECT_EQ(gBS->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(Block), EFI_INVALID_PARAMETER) << "a double free is refused";
  // A warning creates the event and still reports the warning.
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "w", &gEfiEndOfDxeEventGroupGuid, &Event),
            EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_NE(Event, nullptr);
}

TEST_F(BootServicesTest, StallAdvancesVirtualTimeOnly) {
  uint64_t Before = B.TimeUs();
  // 1000000 microseconds is one second, and the board's clock moves by exactly that amount.
  gBS->Stall(1000000);
  EXPECT_EQ(B.TimeUs() - Before, 1000000u);
}

TEST(Runner, BootsFromADescriptionAndRecordsTheEnd) {
  // The board has one MSR value and an injected out-of-resources status on
  // InstallProtocolInterface for a single GUID. The boot halts with that code, and EntryStatus
  // stays empty.
  sim::Runner R(sim::ParseBoardDescription("b.json", R"({"name": "t", "cpu": {"msrs": {"0xC0010064": "0x0110"}},
      "faults": [{"service": "InstallProtocolInterface", "guid": "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA",
                  "status": "EFI_OUT_OF_RESOURCES"}]})"));
  auto Boots = R.Run();
  ASSERT_EQ(Boots.size(), 1u);
  EXPECT_EQ(Boots[0].How, sim::BootRecord::End::Halted);
  ASSERT_TRUE(Boots[0].Halt.has_value());
  EXPECT_EQ(Boots[0].Halt->Code, 0x70268u);
  EXPECT_FALSE(Boots[0].EntryStatus.has_value());
}

} // namespace
