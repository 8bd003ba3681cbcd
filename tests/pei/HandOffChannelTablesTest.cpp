// The channel table hand-off on the virtual board: the exact order of the
// member calls, what happens when each PPI is missing, and that only tables
// the channel table PPI could have filled are handed on.
#include "PeiFixture.h"

#include <algorithm>

namespace {

// HandOff fills the stack with 0x5A and then calls HandOffChannelTables directly. Sequence strips
// each logged call's status so that call orders can be compared whatever each call returned.
class HandOffChannelTablesTest : public PeiFixture {
protected:
  EFI_STATUS HandOff() {
    // A known nonzero stack byte means tables left unfilled would show 0x5A rather than zeros by
    // chance.
    DirtyStack(0x5A);
    return HandOffChannelTables(Services(), nullptr, nullptr);
  }
  // Each call without its trailing status.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> Out;
    for (const std::string &Text : Calls()) {
      // rfind is used because the call text itself contains ": " after the member name; a text
      // with no ": " gives npos, and substr then keeps it whole.
      Out.push_back(Text.substr(0, Text.rfind(": ")));
    }
    return Out;
  }
};

// Later tests cut ranges out of this list by position: entry 0 is the SMBus write, 4 and 5 are the
// Program calls, and the last is the multiplexer write of 0.
const std::vector<std::string> kFullSequence = {
    "Smbus2Ppi.Execute: device 0x74, command 0x00, operation 5, PEC off, length 1, data 00",
    "ChannelTablePpi.AssignChannel: bus 5, multiplexer 0xE2, channel 2, token 440",
    "ChannelTablePpi.AssignChannel: bus 5, multiplexer 0xE2, channel 4, token 441",
    "ChannelTablePpi.FillTables: T1, T2, T3 filled",
    "ChannelProgramPpi.Program: bus 5, multiplexer 0xE2, channel 2, table 01 11 12 13 14 15 16 17 ..., count 5",
    "ChannelProgramPpi.Program: bus 5, multiplexer 0xE2, channel 4, table 02 21 22 23 24 25 26 27 ..., count 5",
    "BoardI2cPpi.Write: bus 5, device 0x71, register 0 <- 0x00",
};

TEST_F(HandOffChannelTablesTest, AllPpisPresentCallsEveryMemberInOrder) {
  Install({"smbus2Ppi", "boardI2cPpi", "channelTablePpi", "channelProgramPpi"});
  B.Pei.Platform.Mux = 0x10;
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  EXPECT_EQ(Sequence(), kFullSequence);
  EXPECT_EQ(B.Pei.Platform.Mux, 0x00) << "all multiplexer channels are off";
  ASSERT_EQ(B.Pei.Platform.Programmed.size(), 2u);
  // Index 59 should read 0x10 + 59 = 0x4B in T1 and 0x20 + 59 = 0x5B in T2, so a copy cut short
  // before that byte fails.
  EXPECT_EQ(B.Pei.Platform.Programmed[0][59], 0x10 + 59) << "T1 is handed on whole";
  EXPECT_EQ(B.Pei.Platform.Programmed[1][59], 0x20 + 59) << "T2 is handed on whole";
}

// Every member returns an error, yet the same calls happen in the same order and HandOff still
// returns EFI_SUCCESS, so no member's status stops the sequence.
TEST_F(HandOffChannelTablesTest, ErrorsFromEveryMemberChangeNothing) {
  Describe(R"({"smbus2": {"status": "EFI_DEVICE_ERROR"}, "channelTable": {"status": "EFI_TIMEOUT"},
              "channelProgram": {"status": "EFI_UNSUPPORTED"}, "i2c": {"failWrite": ["0x71"]}})");
  Install({"smbus2Ppi", "boardI2cPpi", "channelTablePpi", "channelProgramPpi"});
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  EXPECT_EQ(Sequence(), kFullSequence);
  // No call may have logged EFI_SUCCESS, which confirms that each described fault actually took
  // effect.
  for (const std::string &Call : Calls()) {
    EXPECT_EQ(Call.find("EFI_SUCCESS"), std::string::npos) << Call;
  }
}

TEST_F(HandOffChannelTablesTest, WithoutSmbusNothingIsCalled) {
  Install({"boardI2cPpi", "channelTablePpi", "channelProgramPpi"});
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  EXPECT_TRUE(Calls().empty());
}

// Without the channel table PPI only the SMBus write runs; the closing multiplexer write is
// skipped too, so 0x10 stays in place.
TEST_F(HandOffChannelTablesTest, WithoutChannelTablePpiOnlyTheSmbusWriteIsMade) {
  Install({"smbus2Ppi", "boardI2cPpi", "channelProgramPpi"});
  B.Pei.Platform.Mux = 0x10;
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  EXPECT_EQ(Sequence(), std::vector<std::string>(kFullSequence.begin(), kFullSequence.begin() + 1));
  EXPECT_EQ(B.Pei.Platform.Mux, 0x10) << "the multiplexer keeps channel 4";
}

// Dropping positions 4 and 5 removes the two Program calls, while the multiplexer write of 0 still
// follows the fill.
TEST_F(HandOffChannelTablesTest, WithoutChannelProgramPpiTheMultiplexerIsStillReleased) {
  Install({"smbus2Ppi", "boardI2cPpi", "channelTablePpi"});
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  std::vector<std::string> Expected = kFullSequence;
  Expected.erase(Expected.begin() + 4, Expected.begin() + 6);
  EXPECT_EQ(Sequence(), Expected);
}

// Only the last entry, the multiplexer write, is missing; end() - 1 drops it.
TEST_F(HandOffChannelTablesTest, WithoutI2cPpiTheFinalWriteIsSkipped) {
  Install({"smbus2Ppi", "channelTablePpi", "channelProgramPpi"});
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  EXPECT_EQ(Sequence(), std::vector<std::string>(kFullSequence.begin(), kFullSequence.end() - 1));
}

TEST_F(HandOffChannelTablesTest, TablesLeftUnfilledAreHandedOnAsZeros) {
  // The tables live on the stack; if the channel table PPI does not fill
  // them, what is handed on must not be whatever the stack held.
  Describe(R"({"channelTable": {"fill": false}})");
  Install({"smbus2Ppi", "boardI2cPpi", "channelTablePpi", "channelProgramPpi"});
  EXPECT_EQ(HandOff(), EFI_SUCCESS);
  ASSERT_EQ(B.Pei.Platform.Programmed.size(), 2u);
  for (const auto &Table : B.Pei.Platform.Programmed) {
    EXPECT_TRUE(std::all_of(Table.begin(), Table.end(), [](uint8_t Byte) { return Byte == 0; }));
  }
}

// The entry registers the notifications. Installing smbus2Ppi and channelTablePpi triggers
// nothing, and only the installation of channelProgramPpi runs the hand-off, once, with both
// Program calls.
TEST_F(HandOffChannelTablesTest, RunsOnInstallationOfTheChannelProgramPpi) {
  Install({"pcdPpi"});
  BoardConfigPeiEntry(nullptr, B.Pei.PeiServices());
  Install({"smbus2Ppi", "channelTablePpi"});
  EXPECT_TRUE(Calls().empty());
  Install({"channelProgramPpi"});
  auto Runs = B.Log.Of(sim::EventKind::NotifyRun);
  ASSERT_EQ(Runs.size(), 1u);
  EXPECT_EQ(Runs[0].Text, "HandOffChannelTables for ChannelProgramPpi");
  EXPECT_EQ(CallsOf("ChannelProgramPpi.Program").size(), 2u);
}

} // namespace
