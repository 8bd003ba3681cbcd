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
