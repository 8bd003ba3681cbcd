// The PEI module's entry: notifications registered first, Setup byte 3999
// into token 499, the board hooks PPI installed from a pool descriptor, and
// the routines that reach the PEI services and the PCD PPI.
#include "PeiFixture.h"

namespace {

// RunEntry fills the stack with 0xA5 before calling the entry, so a read of an uncleared buffer
// would show that byte; Wrote499 reports whether token 499 was written.
class PeiEntryTest : public PeiFixture {
protected:
  EFI_STATUS RunEntry() {
    DirtyStack(0xA5);
    return BoardConfigPeiEntry(nullptr, B.Pei.PeiServices());
  }
  bool Wrote499() const {
    for (const auto &[Token, Value] : TokenWrites()) {
      if (Token == PcdSetupOption499) {
        // Token 499 is expected to take only the value 0xFF in these tests.
        EXPECT_EQ(Value, 0xFFu);
        return true;
      }
    }
    return false;
  }
};

struct SetupCase {
  const char *Name;
  const char *Setup; // the "setup" value of the description
  bool Writes499;
};

class SetupVariableTest : public PeiEntryTest, public ::testing::WithParamInterface<SetupCase> {};

// In the rows below, token 499 is written only when Setup fits the 4028 bytes offered, reaches
// byte 3999, and that byte holds 1 or 0x80; the hooks PPI is installed in every row.
TEST_P(SetupVariableTest, Byte3999DecidesToken499) {
  Describe(std::string("{\"setup\": ") + GetParam().Setup + "}");
  Install({"pcdPpi", "readOnlyVariable2Ppi"});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Wrote499(), GetParam().Writes499);
  EXPECT_NE(B.Pei.Find(gBoardHooksPpiGuid), nullptr) << "the hooks PPI is installed whatever Setup holds";
}

// SetHighBit gives the same byte as a hex key, since 0xF9F is 3999, and JustLongEnough's 4000
// bytes are the fewest that still contain byte 3999.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupVariableTest,
    ::testing::Values(SetupCase{"Set", R"({"size": 4028, "bytes": {"3999": 1}})", true},
                      SetupCase{"SetHighBit", R"({"size": 4028, "bytes": {"0xF9F": "0x80"}})", true},
                      SetupCase{"Clear", R"({"size": 4028, "bytes": {"3998": 1, "4000": 1}})", false},
                      SetupCase{"TooLarge", R"({"size": 4029, "bytes": {"3999": 1}})", false},
                      SetupCase{"JustLongEnough", R"({"size": 4000, "bytes": {"3999": 1}})", true},
                      // Shorter than 4000 bytes: byte 3999 is not in the variable, so
                      // the cleared buffer reads 0 there, whatever the stack held.
                      SetupCase{"Short", R"({"size": 3999})", false},
                      SetupCase{"Absent", R"("absent")", false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A 4029-byte variable is one byte more than the 4028 offered, so GetVariable is called only once
// and fails; the entry does not retry with the size it was told.
TEST_F(PeiEntryTest, VariableTooLargeIsReportedAsBufferTooSmall) {
  Describe(R"({"setup": {"size": 4029}})");
  Install({"pcdPpi", "readOnlyVariable2Ppi"});
  RunEntry();
  auto Reads = CallsOf("ReadOnlyVariable2Ppi.GetVariable");
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_NE(Reads[0].find("room 4028"), std::string::npos) << Reads[0];
  EXPECT_NE(Reads[0].find("EFI_BUFFER_TOO_SMALL"), std::string::npos) << Reads[0];
}

// Without the variable PPI no token 499 is written, yet the entry still succeeds and installs a
// hooks PPI whose interface is mBoardHooksPpi.
TEST_F(PeiEntryTest, WithoutVariablePpiTheHooksPpiIsStillInstalled) {
  Describe(R"({"setup": {"bytes": {"3999": 1}}})");
  Install({"pcdPpi"});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_FALSE(Wrote499());
  EXPECT_EQ(B.Pei.Find(gBoardHooksPpiGuid), (void *)&mBoardHooksPpi);
}

// Collects the notification registrations, token writes and the hooks install in log order, to
// show that all notifications precede the Setup read.
TEST_F(PeiEntryTest, NotificationsComeFirstThenSetupThenTheHooksPpi) {
  Describe(R"({"setup": {"bytes": {"3999": 1}}})");
  Install({"pcdPpi", "readOnlyVariable2Ppi"});
  RunEntry();
  std::vector<std::string> Order;
  for (const sim::Event &E : B.Log.All()) {
    if (E.Kind == sim::EventKind::PpiCall && E.Text.find("registered") != std::string::npos) {
      // 12 is the length of "registered: ", so only the text after it is kept.
      Order.push_back(E.Text.substr(E.Text.find("registered: ") + 12));
    } else if (E.Kind == sim::EventKind::TokenWrite) {
      Order.push_back("token " + std::to_string(E.A));
    } else if (E.Kind == sim::EventKind::PpiInstalled && E.Text == "BoardHooksPpi") {
      Order.push_back("BoardHooksPpi installed");
    }
  }
  EXPECT_EQ(Order, (std::vector<std::string>{"DetectBoardStraps awaits BoardI2cPpi",
                                             "HandOffChannelTables awaits ChannelProgramPpi", "token 499",
                                             "BoardHooksPpi installed"}));
  // 0x80000020 is the PI notify-callback flag together with the list-end bit, so each notification
  // was registered as a one-entry list.
  ASSERT_EQ(B.Pei.Notifies().size(), 2u);
  for (const sim::PpiRecord &Notify : B.Pei.Notifies()) {
    EXPECT_EQ(Notify.Flags, 0x80000020u);
  }
}

// The hooks descriptor is one pool allocation of exactly one descriptor, recorded as the second
// PPI, with flags 0x80000010 (the PPI flag and the list-end bit) and the constant mBoardHooksPpi
// as its interface.
TEST_F(PeiEntryTest, HooksDescriptorComesFromThePoolAndNamesTheConstantTable) {
  Install({"pcdPpi"});
  RunEntry();
  auto Pools = B.Log.Of(sim::EventKind::PoolAllocated);
  ASSERT_EQ(Pools.size(), 1u);
  EXPECT_EQ(Pools[0].B, sizeof(EFI_PEI_PPI_DESCRIPTOR));
  ASSERT_EQ(B.Pei.Ppis().size(), 2u);
  const sim::PpiRecord &Descriptor = B.Pei.Ppis()[1];
  EXPECT_EQ(Descriptor.Descriptor, Pools[0].A);
  EXPECT_EQ(Descriptor.Flags, 0x80000010u);
  EXPECT_TRUE(GuidEqual(Descriptor.Guid, gBoardHooksPpiGuid));
  EXPECT_EQ(Descriptor.Interface, (uint64_t)(uintptr_t)&mBoardHooksPpi);
}

// A failed AllocatePool only skips the hooks PPI; the entry still returns EFI_SUCCESS with both
// notifications registered.
TEST_F(PeiEntryTest, AllocationFailureLeavesNoHooksPpiButBothNotifications) {
  Describe(R"({"faults": [{"service": "AllocatePool"}]})");
  Install({"pcdPpi", "readOnlyVariable2Ppi"});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(B.Pei.Find(gBoardHooksPpiGuid), nullptr);
  EXPECT_EQ(B.Pei.Notifies().size(), 2u);
}

TEST_F(PeiEntryTest, WithoutPcdPpiNoTokenIsWrittenAndNothingBreaks) {
  // The PCD PPI is taken for granted by the module's design; when it is
  // missing the writes are skipped instead of calling through NULL.
  Describe(R"({"setup": {"bytes": {"3999": 1}}})");
  Install({"readOnlyVariable2Ppi"});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(GetPcdPpi(), nullptr);
  // SetPcd8 returns the value it was given even when no write happens.
  EXPECT_EQ(SetPcd8(PcdBoardId, 9), 9);
  EXPECT_TRUE(TokenWrites().empty());
  EXPECT_NE(B.Pei.Find(gBoardHooksPpiGuid), nullptr);
}

// Two writes cost two PcdPpi lookups, because no located pointer is kept between calls.
TEST_F(PeiEntryTest, SetPcd8LocatesThePcdPpiAfreshForEveryWrite) {
  Install({"pcdPpi"});
  EXPECT_EQ(SetPcd8(PcdStrap444, 3), 3);
  EXPECT_EQ(SetPcd8(PcdStrap445, 5), 5);
  EXPECT_EQ(TokenWrites(), (std::vector<std::pair<uint64_t, uint64_t>>{{444, 3}, {445, 5}}));
  unsigned Lookups = 0;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::ProtocolLocated)) {
    Lookups += E.Text == "PPI PcdPpi" ? 1 : 0;
  }
  EXPECT_EQ(Lookups, 2u);
  EXPECT_EQ(B.Pcd.Get(PcdStrap445), 5u);
}

// The PEI services pointer is the UINTN just below the IDT base, and that word lies in the board's
// RAM.
TEST_F(PeiEntryTest, ServicesPointerIsTheWordBelowTheIdt) {
  EXPECT_EQ(GetPeiServicesFromIdt(), B.Pei.PeiServices());
  UINTN Word = *(const UINTN *)(uintptr_t)(B.IdtBase - sizeof(UINTN));
  EXPECT_EQ(Word, (UINTN)(uintptr_t)B.Pei.PeiServices());
  EXPECT_TRUE(B.Ram.Contains(B.IdtBase - sizeof(UINTN), sizeof(UINTN)));
}

// Slot0 returns FALSE and Slot4 TRUE; Slot3 writes four fixed bytes into Record and 1 into the
// flag; slots 1, 2 and 5 to 9 are null.
TEST_F(PeiEntryTest, HooksPpiSlots) {
  const BoardHooksPpi &Hooks = mBoardHooksPpi;
  EXPECT_EQ(Hooks.Slot0(), FALSE);
  EXPECT_EQ(Hooks.Slot4(), TRUE);
  UINT8 Record[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  UINT8 Flag = 0xEE;
  EXPECT_EQ(Hooks.Slot3(nullptr, (VOID *)&Flag, Record, &Flag), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Record, Record + 4), (std::vector<UINT8>{0x45, 0x1B, 0x01, 0x01}));
  EXPECT_EQ(Flag, 1);
  EXPECT_EQ(Hooks.Slot1, nullptr);
  EXPECT_EQ(Hooks.Slot2, nullptr);
  for (VOID *Slot : Hooks.Slot5to9) {
    EXPECT_EQ(Slot, nullptr);
  }
}

} // namespace
