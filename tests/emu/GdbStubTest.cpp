// The --gdb address and the stub's listening socket; the protocol itself is
// tested with real clients (debugger_sessions.sh, gdb_protocol.py).
#include "emu/GdbStub.h"

#include <gtest/gtest.h>

namespace {

TEST(GdbStubTest, AddressesTheCommandLineTakes) {
  struct Case {
    const char *Text;
    const char *Host;
    uint16_t Port;
  } Cases[] = {
      {"1234", "127.0.0.1", 1234},    // the loopback unless a host is given
      {"0", "127.0.0.1", 0},          // any free port
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"localhost:2", "localhost", 2},
      {"[::1]:3", "::1", 3},
  };
  for (const Case &C : Cases) {
    emu::GdbOptions Options = emu::ParseGdbAddress(C.Text);
    EXPECT_EQ(Options.Host, C.Host) << C.Text;
    EXPECT_EQ(Options.Port, C.Port) << C.Text;
  }
  for (const char *Bad : {"", "65536", "12a", "host:", ":12", "-1", "1234567", "a:b"}) {
    EXPECT_THROW(emu::ParseGdbAddress(Bad), emu::GdbError) << Bad;
  }
}

TEST(GdbStubTest, ListensWhereAskedAndSaysWhenItCannot) {
  emu::GdbStub First(emu::ParseGdbAddress("0"));
  EXPECT_NE(First.Port(), 0) << "port 0 takes a free port and tells it";
  EXPECT_THROW(emu::GdbStub(emu::ParseGdbAddress(std::to_string(First.Port()))), emu::GdbError)
      << "a port in use is refused";
}

} // namespace

#include "ImageRunnerFixture.h"

namespace {

// Under the stub, the instructions the board carries out (RDTSC, RDMSR,
// WRMSR, moves to and from control registers, PAUSE) and the ones it
// refuses run as without it: the stub's instruction hook serves them then.
// Each boot's trace is the same byte for byte plain, under a stub that only
// watches, and under one that looks at every instruction (a breakpoint that
// is never hit).
TEST(GdbStubTest, BoardInstructionsRunAsWithoutTheStub) {
  emu::ImageOptions Plain = emutest::BuiltImages();
  Plain.DxeImage = std::string(IMAGE_DIR) + "/MisbehavingDxe.efi";
  std::unique_ptr<emu::GdbStub> Watching = emu::GdbStub::Unconnected(false);
  std::unique_ptr<emu::GdbStub> Looking = emu::GdbStub::Unconnected(false);
  Looking->Break(1);
  emu::ImageOptions UnderWatching = Plain, UnderLooking = Plain;
  UnderWatching.Observer = Watching.get();
  UnderLooking.Observer = Looking.get();
  const emu::ImageSet Sets[] = {emu::ImageSet(Plain), emu::ImageSet(UnderWatching), emu::ImageSet(UnderLooking)};
  for (unsigned Mode : {20u, 21u, 22u, 23u, 24u, 25u, 26u, 47u}) {
    std::vector<std::string> Traces[3];
    for (size_t Way = 0; Way < 3; Way++) {
      // Twice: the second boot runs code the processor translated in the first.
      for (int Boot = 0; Boot < 2; Boot++) {
        emutest::BootRun Run = emutest::Boot(
            sim::ParseBoardDescription("special.json",
                                       R"({"tokens": {"1000": )" + std::to_string(Mode) + R"(}, "platform": []})"),
            &Sets[Way]);
        for (const sim::Event &E : Run.Raw.at(0)) {
          Traces[Way].push_back(sim::Describe(E) + " @" + std::to_string(E.TimeUs));
        }
      }
    }
    EXPECT_GT(Traces[0].size(), 2u) << "mode " << Mode;
    EXPECT_EQ(Traces[1], Traces[0]) << "mode " << Mode << ", under a stub that only watches";
    EXPECT_EQ(Traces[2], Traces[0]) << "mode " << Mode << ", under a stub that looks at every instruction";
  }
}

} // namespace
