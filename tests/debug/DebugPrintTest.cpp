// The debug print core: the build gate, the level masks, the 511-character
// cut, the channel table's order and the start-up of enabled channels.
#include "support/DxeFixture.h"

#include "dxe/debug/DebugPrint.h"
#include "dxe/debug/DebugSettings.h"
#include "sim/DebugBoard.h"

#include <string>
#include <vector>

using sim::EventKind;

namespace {

// Channels that record every operation called on them.
struct Recorder {
  // Calls logs every fake-channel call in order, each tagged with its channel index, so a test can
  // compare the whole sequence of calls against one expected vector.
  std::vector<std::string> Calls;
  std::vector<std::string> Texts[2];
  // Lengths is kept apart from Texts so that a write of length zero still shows up as one entry.
  std::vector<size_t> Lengths[2];
  bool Enabled[2] = {true, true};
  UINT64 OwnMask[2] = {0, 0}; // 0: keep the default
  // When set, the channel's own mask is cleared after its first use, so the override covers
  // exactly one message.
  bool OwnMaskOnce[2] = {false, false};
};
// The fakes are plain functions stored in a channel table and take no context, so they reach the
// recorder through this pointer. SetUp sets it and TearDown clears it.
Recorder *gRec = nullptr;

// The template index N picks the recorder slot, which turns one body into two distinct function
// sets for kFake0 and kFake1.
template <int N> BOOLEAN FakeIsEnabled() {
  gRec->Calls.push_back("IsEnabled" + std::to_string(N));
  return gRec->Enabled[N];
}
template <int N> VOID FakeInitialize() { gRec->Calls.push_back("Initialize" + std::to_string(N)); }
// Always reports TRUE. It writes Mask only when an own mask is set, so otherwise the value the
// print code passed in stays unchanged.
template <int N> BOOLEAN FakeGetLevelMask(UINT64 *Mask) {
  gRec->Calls.push_back("GetLevelMask" + std::to_string(N));
  if (gRec->OwnMask[N] != 0) {
    *Mask = gRec->OwnMask[N];
    if (gRec->OwnMaskOnce[N]) {
      gRec->OwnMask[N] = 0;
    }
  }
  return TRUE;
}
// Copies exactly Length bytes instead of reading to a terminator, so the tests see the length the
// print code passed, including zero.
template <int N> VOID FakeWrite(const CHAR8 *Text, UINTN Length) {
  gRec->Calls.push_back("Write" + std::to_string(N));
  gRec->Texts[N].push_back(std::string(Text, Length));
  gRec->Lengths[N].push_back(Length);
}

const DebugChannel kFake0 = {FakeIsEnabled<0>, FakeInitialize<0>, FakeGetLevelMask<0>, FakeWrite<0>};
const DebugChannel kFake1 = {FakeIsEnabled<1>, FakeInitialize<1>, FakeGetLevelMask<1>, FakeWrite<1>};
// The NULL entry ends the table. The print and init code walk the table until they reach it.
const DebugChannel *const kFakeTable[] = {&kFake0, &kFake1, NULL};
const DebugChannel *const kEmptyTable[] = {NULL};

// Wraps the va_list entry point so tests can print to any table instead of the real one. va_end
// runs only after DebugPrintToChannels returns.
VOID PrintTo(const DebugChannel *const *Table, UINT64 Level, const CHAR8 *Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  DebugPrintToChannels(Table, Level, Format, Arguments);
  __builtin_va_end(Arguments);
}

class DebugPrintTest : public DxeFixture {
protected:
  Recorder Rec;
  void SetUp() override {
    DxeFixture::SetUp();
    gRec = &Rec;
    // Output is switched on for every test in this fixture. With it off, no channel is asked
    // anything at all.
    mDebugSettings.DebugOutputEnabled = 1;
  }
  void TearDown() override { gRec = nullptr; }
};

TEST_F(DebugPrintTest, OutputOffAsksNoChannelAnything) {
  mDebugSettings.DebugOutputEnabled = 0;
  // Levels of none, one and all bits: the build gate applies whatever the level.
  for (UINT64 Level : {0ULL, DEBUG_S3, ~0ULL}) {
    PrintTo(kFakeTable, Level, "text %d\n", (UINT64)5);
  }
  EXPECT_TRUE(Rec.Calls.empty());
}

TEST_F(DebugPrintTest, EachEnabledChannelIsAskedTwiceAndWrittenOnce) {
  Rec.Enabled[0] = false;
  PrintTo(kFakeTable, DEBUG_S3, "n=%d", (UINT64)42);
  // The first pass asks every channel whether any is enabled. The second pass asks again per
  // channel, and only enabled channel 1 is asked for its mask and written to.
  std::vector<std::string> Expected = {"IsEnabled0", "IsEnabled1",    // any enabled? asks both
                                       "IsEnabled0", "IsEnabled1", "GetLevelMask1", "Write1"};
  EXPECT_EQ(Rec.Calls, Expected);
  EXPECT_EQ(Rec.Texts[1], std::vector<std::string>{"n=42"});
}

TEST_F(DebugPrintTest, NoEnabledChannelWritesNothing) {
  Rec.Enabled[0] = Rec.Enabled[1] = false;
  PrintTo(kFakeTable, DEBUG_S3, "x");
  std::vector<std::string> Expected = {"IsEnabled0", "IsEnabled1"};
  EXPECT_EQ(Rec.Calls, Expected);
}

// The default mask is 0x100401008A300408, and a level is taken when Level & mask is nonzero. Bit 3
// hits the mask's low 0x8. Bit 60 hits its top 0x1. Bits 0 and 63 miss. The complement of the mask
// shares no bit with it, and level 0 never matches.
TEST_F(DebugPrintTest, LevelMustShareABitWithTheMask) {
  const struct {
    UINT64 Level;
    bool Taken;
  } Cases[] = {
      {0, false},          {DEBUG_S3, true},       {1ULL << 3, true}, {1ULL << 60, true},
      {1ULL << 0, false},  {1ULL << 63, false},    {0x100401008A300408ULL, true},
      {~0x100401008A300408ULL, false},
  };
  for (const auto &Case : Cases) {
    // Resets the counts for each case. It also puts both channels back to enabled with no own
    // mask.
    Rec = Recorder{};
    PrintTo(kFakeTable, Case.Level, "m");
    EXPECT_EQ(Rec.Texts[0].size(), Case.Taken ? 1u : 0u) << std::hex << Case.Level;
    EXPECT_EQ(Rec.Texts[1].size(), Case.Taken ? 1u : 0u) << std::hex << Case.Level;
  }
}

TEST_F(DebugPrintTest, OwnMaskOfOneChannelDoesNotLeakToTheNextOrTheNextMessage) {
  Rec.OwnMask[0] = 1; // channel 0 takes only bit 0, for one message
  Rec.OwnMaskOnce[0] = true;
  // Level 1 is bit 0, which the default mask lacks. So only channel 0, through its one-time own
  // mask, takes "first". For "second" its mask is the default again.
  PrintTo(kFakeTable, 1, "first");     // bit 0: only channel 0
  PrintTo(kFakeTable, DEBUG_S3, "second"); // default again for both
  EXPECT_EQ(Rec.Texts[0], (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Rec.Texts[1], (std::vector<std::string>{"second"}));
}

TEST_F(DebugPrintTest, LongMessageIsCutTo511Characters) {
  std::string Long(600, 'q');
  // A 600-character argument yields a single write of the first 511 characters. The rest is
  // dropped, not sent in a second write.
  PrintTo(kFakeTable, DEBUG_S3, "%a", Long.c_str());
  ASSERT_EQ(Rec.Lengths[0].size(), 1u);
  EXPECT_EQ(Rec.Lengths[0][0], 511u);
  EXPECT_EQ(Rec.Texts[0][0], std::string(511, 'q'));
}

TEST_F(DebugPrintTest, RejectedFormatGivesEveryChannelAnEmptyWrite) {
  // A null format is rejected, but each enabled channel still gets one write, of length zero.
  PrintTo(kFakeTable, DEBUG_S3, nullptr);
  EXPECT_EQ(Rec.Lengths[0], std::vector<size_t>{0});
  EXPECT_EQ(Rec.Lengths[1], std::vector<size_t>{0});
}

TEST_F(DebugPrintTest, EmptyTableWritesNothingAndStartsNothing) {
  // A table holding only its NULL end: printing calls nothing, and init calls nothing and still
  // returns EFI_SUCCESS.
  PrintTo(kEmptyTable, DEBUG_S3, "x");
  EXPECT_EQ(InitChannelsOf(kEmptyTable), EFI_SUCCESS);
  EXPECT_TRUE(Rec.Calls.empty());
}

TEST_F(DebugPrintTest, InitialisesOnlyEnabledChannels) {
  Rec.Enabled[0] = false;
  EXPECT_EQ(InitChannelsOf(kFakeTable), EFI_SUCCESS);
  // Init follows the same two passes as printing, and calls Initialize only on the channel that
  // reports enabled.
  std::vector<std::string> Expected = {"IsEnabled0", "IsEnabled1", "IsEnabled0", "IsEnabled1", "Initialize1"};
  EXPECT_EQ(Rec.Calls, Expected);
}

TEST_F(DebugPrintTest, TableHoldsTheFourChannelsInOrder) {
  const DebugChannel *const *Table = nullptr;
  GetDebugChannels(&Table);
  ASSERT_EQ(Table, DebugChannelTable);
  EXPECT_EQ(Table[0], &PostCodeChannel);
  EXPECT_EQ(Table[1], &DebugTrapChannel);
  EXPECT_EQ(Table[2], &SerialChannel);
  EXPECT_EQ(Table[3], &LegacySerialChannel);
  EXPECT_EQ(Table[4], nullptr);
  // The shared default-mask helper returns FALSE and leaves the caller's mask untouched. The build
  // gate returns the setting as it is: 7 stays 7.
  UINT64 Mask = 0x1234;
  EXPECT_FALSE(ChannelDefaultLevelMask(&Mask));
  EXPECT_EQ(Mask, 0x1234u);
  mDebugSettings.DebugOutputEnabled = 7;
  EXPECT_EQ(ChannelEnabledByBuild(), 7);
  EXPECT_TRUE(ChannelAlwaysEnabled());
}

TEST_F(DebugPrintTest, SettingsRecordCarriesItsMarkerAndDefaults) {
  // Restores the settings to kDefaultDebugSettings. The defaults keep output off but the trap
  // channel's own setting on.
  sim::ResetDebugSettings();
  EXPECT_EQ(std::string((const char *)kDefaultDebugSettings.Signature, 8), "DBGCFG01");
  EXPECT_EQ(mDebugSettings.DebugOutputEnabled, 0);
  EXPECT_EQ(mDebugSettings.DebugTrapChannelEnabled, 1);
  EXPECT_EQ(mDebugSettings.DefaultDebugLevelMask, 0x100401008A300408ULL);
  EXPECT_EQ(mDebugSettings.PostCodePort, 0x80);
  EXPECT_EQ(mDebugSettings.SerialPortBase, 0x3F8u);
}

// The real table with output on: each message goes to the post-code port, the
// debug trap, and to the UART at 0x3F8 twice, first through the serial channel (line feeds
// expanded again) and then through the legacy channel.
TEST_F(DebugPrintTest, RealChannelsShowTheMessageOnEachOutput) {
  sim::DebugPartsOf(B);
  DebugPrint(DEBUG_S3, "val %d\n", (UINT64)7);
  std::vector<std::pair<std::string, std::string>> Texts;
  // Trap text is left out here, because the trap hand-over is checked separately below.
  for (const auto &E : Of(EventKind::DebugText)) {
    if (E.Text != "debug trap") {
      Texts.push_back({E.Text, std::string(E.Bytes.begin(), E.Bytes.end())});
    }
  }
  // The post-code port shows that the formatted text already ends in \r\n. The serial channel
  // expands \n once more, giving \r\r\n. The legacy channel writes the text unchanged.
  std::vector<std::pair<std::string, std::string>> Expected = {
      {"post code 0x80", "val 7\r\n"},
      {"serial 0x3F8", "val 7\r\r\n"},
      {"serial 0x3F8", "val 7\r\n"},
  };
  EXPECT_EQ(Texts, Expected);
  // Output setting 1 also turns the debug-trap channel on: one direct
  // hand-over of the 7 characters.
  auto Traps = Of(EventKind::PortWriteTagged);
  ASSERT_EQ(Traps.size(), 1u);
  // 7 is the length of "val 7\r\n": five characters plus \r and \n.
  EXPECT_EQ(Traps[0].B, 7u);
}

TEST_F(DebugPrintTest, DefaultSettingsPrintNothingAndInitArmsNothing) {
  sim::ResetDebugSettings();
  sim::DebugPartsOf(B);
  // With output 0, init returns success but writes no debug register, even though the trap setting
  // is 1.
  EXPECT_EQ(InitDebugChannels(), EFI_SUCCESS);
  DebugPrint(DEBUG_S3, "hidden\n");
  EXPECT_TRUE(Of(EventKind::DebugText).empty());
  EXPECT_TRUE(Of(EventKind::PortWrite).empty());
  EXPECT_TRUE(Of(EventKind::DebugRegWrite).empty());
}

} // namespace
