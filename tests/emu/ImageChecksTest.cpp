// What the image runner catches that host-compiled firmware cannot show:
// faults, broken calling conventions, calls of services the board does not
// serve and hangs, each ending the boot with an event that says what and
// where, never the host.
#include "ImageRunnerFixture.h"

namespace {

struct Misbehaviour {
  const char *Name;
  unsigned Mode; // token 1000 of the misbehaving driver
  const char *Says;
  sim::BootRecord::End End;
};

class MisbehavingDxeTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingDxeTest, EndsTheBootWithAnEventThatSaysWhatAndWhere) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  sim::BoardDescription D = sim::ParseBoardDescription(
      "misbehaving.json", R"({"tokens": {"1000": )" + std::to_string(GetParam().Mode) + R"(}, "platform": []})");
  emutest::BootRun Run = emutest::Boot(D, &Images);
  ASSERT_EQ(Run.Boots.size(), 1u);
  EXPECT_EQ(Run.Boots[0].How, GetParam().End);
  std::string Seen;
  for (const sim::Event &E : Run.Raw[0]) {
    if (E.Kind == sim::EventKind::ImageFault || E.Kind == sim::EventKind::UnexpectedCall ||
        E.Kind == sim::EventKind::Note) {
      Seen += sim::Describe(E) + "\n";
    }
  }
  EXPECT_NE(Seen.find(GetParam().Says), std::string::npos) << Seen;
  if (GetParam().End == sim::BootRecord::End::Fault) {
    EXPECT_EQ(Run.Raw[0].back().Kind, sim::EventKind::ImageFault) << "the fault is the boot's last event";
  }
}

using End = sim::BootRecord::End;
INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingDxeTest,
    ::testing::Values(
        Misbehaviour{"WriteToReadOnlyData", 1, "write to read-only memory at 0x", End::Fault},
        Misbehaviour{"ReadOfUnmappedMemory", 2, "read of unmapped memory at 0x7000000000", End::Fault},
        Misbehaviour{"UnservedBootService", 3,
                     "unexpected call of BootServices.HandleProtocol: the board does not serve it", End::Completed},
        Misbehaviour{"MisalignedStackAtAServiceCall", 4,
                     "the stack is misaligned at the call of BootServices.Stall (RSP 0x", End::Fault},
        // Every register of the Microsoft x64 callee-saved set is checked.
        Misbehaviour{"CalleeSavedRegisterClobbered", 5, "did not preserve RBX (", End::Fault},
        Misbehaviour{"CalleeSavedRbpClobbered", 40, "did not preserve RBP (", End::Fault},
        Misbehaviour{"CalleeSavedRdiClobbered", 41, "did not preserve RDI (", End::Fault},
        Misbehaviour{"CalleeSavedRsiClobbered", 42, "did not preserve RSI (", End::Fault},
        Misbehaviour{"CalleeSavedR12Clobbered", 43, "did not preserve R12 (", End::Fault},
        Misbehaviour{"CalleeSavedR13Clobbered", 44, "did not preserve R13 (", End::Fault},
        Misbehaviour{"CalleeSavedR14Clobbered", 45, "did not preserve R14 (", End::Fault},
        Misbehaviour{"CalleeSavedR15Clobbered", 46, "did not preserve R15 (", End::Fault},
        Misbehaviour{"Hang", 6, "blocks of code without touching the board and did not end: a hang", End::Fault},
        Misbehaviour{"HangThatPollsOnePort", 10, "repeated the same access 1000000 times and did not end: a hang",
                     End::Fault},
        // The identical-access rule fires at its limit and not before: a
        // run of exactly 1,000,000 writes is a wait that ends, one more a hang.
        Misbehaviour{"PollAtTheRepeatLimitEnds", 47, "", End::Completed},
        Misbehaviour{"PollPastTheRepeatLimitIsAHang", 48,
                     "repeated the same access 1000000 times and did not end: a hang", End::Fault},
        Misbehaviour{"HangThatAlternatesTwoPorts", 11, "made 100000 trace events in one call and did not end: a hang",
                     End::Fault},
        // Handles are cells of the board's service area: an image that
        // makes them without end runs out of them, and that is its fault.
        Misbehaviour{"EventsWithoutEnd", 53,
                     "BootServices.CreateEvent gave back a handle, and the image has used up the board's room for handles",
                     End::Fault},
        Misbehaviour{"ExecutingPool", 7, "execution of memory that is not code at 0x", End::Fault},
        Misbehaviour{"ParkedInADeadLoop", 8, "processor parked in a dead loop", End::DeadLoop},
        Misbehaviour{"EncodingTheEmulatorCannotTranslate", 9, "the emulator gave up on the code in ImageEntry",
                     End::Fault},
        // Special instructions behind prefixes reach the board, which
        // refuses what it does not model and what the processor would fault
        // on, naming the instruction.
        Misbehaviour{"PagingTurnedOnBehindAnOperandSizePrefix", 20,
                     "MOV CR0, RAX (66 0F 22 C0) at 0x", End::Fault},
        Misbehaviour{"ControlRegister8ByRexR", 22, "MOV RAX, CR8 (44 0F 20 C0) at 0x", End::Fault},
        Misbehaviour{"DebugRegister8ByRexR", 23,
                     "MOV DR8, RAX (44 0F 23 C0) at 0x", End::Fault},
        Misbehaviour{"LockedRdtsc", 24, "RDTSC (F0 0F 31) at 0x", End::Fault},
        Misbehaviour{"Rdtscp", 25, "RDTSCP (0F 01 F9) at 0x", End::Fault},
        Misbehaviour{"RdtscLongerThan15Bytes", 26, "an instruction longer than 15 bytes", End::Fault}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The faults above say why, in the words a firmware engineer looks for.
TEST(ImageChecksTest, SpecialInstructionFaultsSayWhy) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  const std::pair<unsigned, const char *> Cases[] = {
      {20, "an instruction the board does not model (paging and protection: CR0)"},
      {22, "an instruction the board does not model"},
      {23, "an invalid instruction (the processor would fault on it)"},
      {24, "an invalid instruction (the processor would fault on it)"},
      {25, "an instruction the board does not model"},
  };
  for (auto [Mode, Says] : Cases) {
    emutest::BootRun Run = emutest::Boot(
        sim::ParseBoardDescription("misbehaving.json",
                                   R"({"tokens": {"1000": )" + std::to_string(Mode) + R"(}, "platform": []})"),
        &Images);
    const sim::Event &Fault = Run.Raw[0].back();
    ASSERT_EQ(Fault.Kind, sim::EventKind::ImageFault) << "mode " << Mode;
    EXPECT_NE(Fault.Text.find(Says), std::string::npos) << Fault.Text;
    EXPECT_NE(Fault.Text.find("(FixtureEntry+0x"), std::string::npos) << Fault.Text;
  }
}

// RDTSC, WRMSR and RDMSR behind legacy prefixes and REX are the board's:
// the time-stamp counter is virtual time (the same in every boot), the MSR
// written is the board's, and reading it back gives what was written.
TEST(ImageChecksTest, PrefixedSpecialInstructionsReachTheBoard) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  std::vector<std::vector<uint64_t>> Written;
  for (int Boot = 0; Boot < 2; Boot++) {
    emutest::BootRun Run = emutest::Boot(
        sim::ParseBoardDescription("prefixed.json", R"({"tokens": {"1000": 21}, "platform": []})"),
        &Images);
    ASSERT_EQ(Run.Boots.size(), 1u);
    EXPECT_EQ(Run.Boots[0].How, sim::BootRecord::End::Completed);
    std::vector<uint64_t> Values;
    for (const sim::Event &E : Run.Raw[0]) {
      if (E.Kind == sim::EventKind::MsrWrite && (E.A == 0x123 || E.A == 0x124)) {
        Values.push_back(E.A);
        Values.push_back(E.Value);
      }
    }
    ASSERT_EQ(Values.size(), 4u);
    EXPECT_EQ(Values[3], Values[1]) << "RDMSR read the board's MSR back";
    Written.push_back(Values);
  }
  EXPECT_EQ(Written[0], Written[1]) << "the time-stamp counter is the board's virtual time, not the host's";
}

// A driver that rewrites its own code (in a writable and executable
// section) runs the code the file holds at every boot: the processor keeps
// its translations from boot to boot, and must drop those of code that was
// laid out again.
TEST(ImageChecksTest, CodeThatRewritesItselfRunsAsTheFileHasItInEveryBoot) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  for (int Boot = 1; Boot <= 3; Boot++) {
    emutest::BootRun Run = emutest::Boot(
        sim::ParseBoardDescription("smc.json", R"({"tokens": {"1000": 27}, "platform": []})"), &Images);
    ASSERT_EQ(Run.Boots.size(), 1u);
    EXPECT_EQ(Run.Boots[0].How, sim::BootRecord::End::Completed) << "boot " << Boot;
    std::vector<uint64_t> Codes;
    for (const sim::Event &E : Run.Raw[0]) {
      if (E.Kind == sim::EventKind::PostCode && E.A == 0x80) {
        Codes.push_back(E.Value);
      }
    }
    EXPECT_EQ(Codes, (std::vector<uint64_t>{1, 2})) << "boot " << Boot;
  }
}

TEST(ImageChecksTest, ProcessorRunsAgainAfterItsEmulatorGaveUp) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  for (const char *Mode : {"9", "0", "9", "3"}) {
    emutest::BootRun Run = emutest::Boot(
        sim::ParseBoardDescription("misbehaving.json", std::string(R"({"tokens": {"1000": )") + Mode + "}, \"platform\": []}"),
        &Images);
    ASSERT_EQ(Run.Boots.size(), 1u);
    EXPECT_EQ(Run.Boots[0].How, Mode[0] == '9' ? sim::BootRecord::End::Fault : sim::BootRecord::End::Completed)
        << "mode " << Mode;
  }
}

TEST(ImageChecksTest, FaultNamesTheImageSectionAndTheFunction) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  emu::ImageSet Images(Options);
  emutest::BootRun Run = emutest::Boot(
      sim::ParseBoardDescription("misbehaving.json", R"({"tokens": {"1000": 1}, "platform": []})"), &Images);
  const sim::Event &Fault = Run.Raw[0].back();
  ASSERT_EQ(Fault.Kind, sim::EventKind::ImageFault);
  EXPECT_NE(Fault.Text.find("(DXE image .rdata) in ImageEntry"), std::string::npos) << Fault.Text;
  EXPECT_NE(Fault.Text.find("(FixtureEntry"), std::string::npos) << Fault.Text;
  EXPECT_GE(Fault.B, emu::ImageLayout().DxeImage) << "the data address is in the image";
}

// The PEI module's entry point returns with one register of the IA-32
// callee-saved set changed (token 1000 of the misbehaving module).
class MisbehavingPeiTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingPeiTest, EndsTheBootWithAnEventThatSaysWhat) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.PeiImage = std::string(IMAGE_DIR) + "/MisbehavingPei.te";
  emu::ImageSet Images(Options);
  emutest::BootRun Run = emutest::Boot(
      sim::ParseBoardDescription("pei.json", R"({"tokens": {"1000": )" + std::to_string(GetParam().Mode) +
                                                 R"(}, "pei": {}})"),
      &Images);
  ASSERT_EQ(Run.Boots.size(), 1u);
  EXPECT_EQ(Run.Boots[0].How, GetParam().End);
  const sim::Event &Fault = Run.Raw[0].back();
  ASSERT_EQ(Fault.Kind, sim::EventKind::ImageFault);
  EXPECT_NE(Fault.Text.find(GetParam().Says), std::string::npos) << Fault.Text;
}

INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingPeiTest,
                         ::testing::Values(Misbehaviour{"EbxClobbered", 40, "did not preserve EBX (", End::Fault},
                                           Misbehaviour{"EbpClobbered", 41, "did not preserve EBP (", End::Fault},
                                           Misbehaviour{"EsiClobbered", 42, "did not preserve ESI (", End::Fault},
                                           Misbehaviour{"EdiClobbered", 43, "did not preserve EDI (", End::Fault}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ImageChecksTest, PeiModuleRunsFromReadOnlyFlash) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.PeiImage = std::string(IMAGE_DIR) + "/MisbehavingPei.te";
  emu::ImageSet Images(Options);
  emutest::BootRun Run = emutest::Boot(sim::ParseBoardDescription("pei.json", R"({"pei": {}})"), &Images);
  ASSERT_EQ(Run.Boots.size(), 1u);
  EXPECT_EQ(Run.Boots[0].How, sim::BootRecord::End::Fault);
  const sim::Event &Fault = Run.Raw[0].back();
  ASSERT_EQ(Fault.Kind, sim::EventKind::ImageFault);
  EXPECT_NE(Fault.Text.find("write to read-only memory"), std::string::npos) << Fault.Text;
  EXPECT_NE(Fault.Text.find("(PEI image) in BoardConfigPeiEntry"), std::string::npos) << Fault.Text;
}

} // namespace
