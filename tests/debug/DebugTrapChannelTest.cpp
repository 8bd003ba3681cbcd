// The post-code channel's framing and the debug-trap channel: enabling,
// arming, the shared buffer (direct and buffered modes, its own level mask,
// output switched off) and the trap write contract.
#include "support/DxeFixture.h"

#include "dxe/debug/DebugPrint.h"
#include "dxe/debug/DebugSettings.h"
#include "dxe/debug/DebugTrapChannel.h"
#include "dxe/debug/PostCodeChannel.h"
#include "dxe/heap/HeapRegistry.h"
#include "sim/DebugBoard.h"
#include "sim/Hob.h"

#include <cstring>
#include <string>
#include <vector>

using sim::EventKind;

namespace {

class PostCodeChannelTest : public DxeFixture {};

// Each case expects Text.size() + 2 codes, all to port 0x80. These are a 4-byte start marker, one
// 1-byte code per text byte and a 4-byte end marker. Empty text gives just the two markers.
TEST_F(PostCodeChannelTest, FramesTheBytesWithTwo32BitMarkers) {
  const struct {
    std::string Text;
  } Cases[] = {{""}, {"abc"}};
  for (const auto &Case : Cases) {
    B.Log.Clear();
    PostCodeWrite((const UINT8 *)Case.Text.data(), Case.Text.size());
    auto Codes = Of(EventKind::PostCode);
    ASSERT_EQ(Codes.size(), Case.Text.size() + 2);
    EXPECT_EQ(Codes.front().Value, 0x5F535452u);
    EXPECT_EQ(Codes.front().Width, 4u);
    for (size_t Index = 0; Index < Case.Text.size(); Index++) {
      // The cast through uint8_t keeps bytes above 0x7F from sign-extending when compared with the
      // logged value.
      EXPECT_EQ(Codes[Index + 1].Value, (uint64_t)(uint8_t)Case.Text[Index]);
      EXPECT_EQ(Codes[Index + 1].Width, 1u);
    }
    EXPECT_EQ(Codes.back().Value, 0x5F454E44u);
    EXPECT_EQ(Codes.back().Width, 4u);
    for (const auto &E : Codes) {
      EXPECT_EQ(E.A, 0x80u);
    }
  }
}

// The port comes from the loaded settings record, so patching PostCodePort to 0x84 moves the
// output there. The board decodes the framed bytes back into a single DebugText event.
TEST_F(PostCodeChannelTest, BoardShowsTheFrameAsTextOnThePatchedPort) {
  sim::DebugPartsOf(B).Settings = kDefaultDebugSettings;
  sim::DebugPartsOf(B).Settings->PostCodePort = 0x84;
  sim::LoadDebugSettings(B);
  PostCodeWrite((const UINT8 *)"hello", 5);
  auto Texts = Of(EventKind::DebugText);
  ASSERT_EQ(Texts.size(), 1u);
  EXPECT_EQ(Texts[0].Text, "post code 0x84");
  EXPECT_EQ(std::string(Texts[0].Bytes.begin(), Texts[0].Bytes.end()), "hello");
}

class DebugTrapTest : public DxeFixture {
protected:
  void SetUp() override {
    DxeFixture::SetUp();
    sim::DebugPartsOf(B);
  }

  // Registers a shared buffer (heap buffer 0xA014) through the HOB list, as
  // PEI hands it over, and returns it. Size overrides the registered size.
  DebugTrapBuffer *AddBuffer(uint16_t Capacity, uint8_t OutputEnabled, uint8_t Buffered, uint64_t LevelMask,
                             std::optional<uint32_t> Size = {}) {
    std::vector<uint8_t> Payload = sim::DebugTrapBufferPayload(Capacity, 0, OutputEnabled, Buffered, LevelMask);
    // Size defaults to the payload length. A smaller override lets a test register a block shorter
    // than its capacity claims.
    HeapBufferHeader Header{kHeapBufferSignature, DebugTrapBufferHandle, Size.value_or((uint32_t)Payload.size()), 0,
                            1};
    B.Dxe.AddConfigurationTable(gEfiHobListGuid, sim::BuildHobList(B.Ram, {sim::HeapBufferHob(Header, Payload)}));
    SetUpHeapBufferList();
    // The trap channel uses the buffer only while DR3 is nonzero. The level-mask test clears DR3
    // to show the buffer being withdrawn.
    B.Dr[3] = 1;
    HeapBufferRequest Request{DebugTrapBufferHandle, 0, nullptr};
    // Looks the buffer up again by handle, as the channel does, and returns the pointer the
    // registry gives out.
    EXPECT_EQ(FindHeapBuffer(&Request), kHeapBufferFound);
    return static_cast<DebugTrapBuffer *>(Request.Pointer);
  }

  std::vector<sim::Event> Traps() const { return Of(EventKind::PortWriteTagged); }
};

// Enabled needs a nonzero trap setting, any nonzero value as 7 shows. It also needs either an
// output setting of exactly 1 or DR2 exactly 0x99CC. Output 2 does not count, and 0x1099CC in DR2
// fails because the whole register is compared.
TEST_F(DebugTrapTest, EnabledBySettingsOrByAnArmedDr2) {
  const struct {
    uint8_t TrapEnabled, OutputEnabled;
    uint64_t Dr2;
    bool Enabled;
  } Cases[] = {
      {0, 1, 0x99CC, false}, {1, 1, 0, true},       {1, 2, 0, false}, {1, 2, 0x99CC, true},
      {1, 0, 0x99CC, true},  {1, 0, 0, false},      {1, 0, 0x1099CC, false}, {7, 0, 0x99CC, true},
  };
  for (const auto &Case : Cases) {
    mDebugSettings.DebugTrapChannelEnabled = Case.TrapEnabled;
    mDebugSettings.DebugOutputEnabled = Case.OutputEnabled;
    B.Dr[2] = Case.Dr2;
    EXPECT_EQ(DebugTrapIsEnabled(), Case.Enabled) << (int)Case.TrapEnabled << " " << (int)Case.OutputEnabled << " "
                                                  << std::hex << Case.Dr2;
  }
}

// The arming is taken as present only when MSR bit 0, the DR7 bits shown and CR4 bit 3 are all
// set. If any one is missing, the MSR, DR2, DR7 and CR4 are all rewritten in that order.
TEST_F(DebugTrapTest, InitializeArmsOnlyWhatIsMissingAsAWhole) {
  const struct {
    uint64_t Msr, Dr7, Cr4;
    bool Writes;
  } Cases[] = {
      {1, 0x02000420, 0x8, false},
      {0, 0x02000420, 0x8, true},
      {1, 0x02000400, 0x8, true},
      {1, 0x02000420, 0x0, true},
      {0x10, 0xFF000420 | 0x02000000, 0x600, true},
  };
  // Output 1 enables the channel from the settings alone, so DR2 need not be armed beforehand.
  mDebugSettings.DebugOutputEnabled = 1;
  for (const auto &Case : Cases) {
    B.Log.Clear();
    B.Msrs[0xC001100A] = Case.Msr;
    B.Dr[7] = Case.Dr7;
    B.Cr4 = Case.Cr4;
    // DR2 is cleared before each case, yet the first case still expects no write. So DR2 is not
    // part of the armed check, and the previous case's 0x99CC has no effect on the next.
    B.Dr[2] = 0;
    DebugTrapInitialize();
    auto Msr = Of(EventKind::MsrWrite);
    auto Dr = Of(EventKind::DebugRegWrite);
    auto Cr4 = Of(EventKind::Cr4Write);
    if (!Case.Writes) {
      EXPECT_TRUE(Msr.empty() && Dr.empty() && Cr4.empty());
      continue;
    }
    ASSERT_EQ(Msr.size(), 1u);
    EXPECT_EQ(Msr[0].Value, Case.Msr | 1);
    ASSERT_EQ(Dr.size(), 2u);
    EXPECT_EQ(Dr[0].A, 2u);
    EXPECT_EQ(Dr[0].Value, 0x99CCu);
    EXPECT_EQ(Dr[1].A, 7u);
    EXPECT_EQ(Dr[1].Value, 0x02000420u) << "DR7 is replaced, not merged";
    ASSERT_EQ(Cr4.size(), 1u);
    EXPECT_EQ(Cr4[0].Value, Case.Cr4 | 8);
    EXPECT_TRUE(DebugTrapIsArmed());
  }
}

TEST_F(DebugTrapTest, InitializeDoesNothingWhenTheChannelIsOff) {
  // A trap setting of 0 wins over output 1: nothing is armed and DR2 keeps 0.
  mDebugSettings.DebugTrapChannelEnabled = 0;
  mDebugSettings.DebugOutputEnabled = 1;
  DebugTrapInitialize();
  EXPECT_TRUE(Of(EventKind::MsrWrite).empty());
  EXPECT_TRUE(Of(EventKind::DebugRegWrite).empty());
  EXPECT_EQ(B.Dr[2], 0u);
}

TEST_F(DebugTrapTest, StartupArmsTheTrapWhenDr2IsAlreadySet) {
  B.Dr[2] = 0x99CC; // the debugger asked for the channel
  EXPECT_EQ(InitDebugChannels(), EFI_SUCCESS);
  // Startup through the channel table alone leaves DR7, CR4 bit 3 and MSR bit 0 in the armed
  // state.
  EXPECT_EQ(B.Dr[7], 0x02000420u);
  EXPECT_EQ(B.Cr4 & 8, 8u);
  EXPECT_EQ(B.Msrs[0xC001100A] & 1, 1u);
}

TEST_F(DebugTrapTest, DirectModeSignalsAddressAndLengthInRegisters) {
  mDebugSettings.DebugOutputEnabled = 1;
  const char Text[] = "trap me";
  // A zero length is still signalled. EAX gets the low 32 bits of the text's address and the
  // logged B value the length.
  DebugTrapWrite(Text, 0);
  DebugTrapWrite(Text, 7);
  auto T = Traps();
  ASSERT_EQ(T.size(), 2u);
  for (const auto &E : T) {
    EXPECT_EQ(E.A, 0xC0BF99CCu) << "command and port in EDX";
    EXPECT_EQ(E.Value, (uint32_t)(uintptr_t)Text);
  }
  EXPECT_EQ(T[0].B, 0u);
  EXPECT_EQ(T[1].B, 7u);
}

TEST_F(DebugTrapTest, DisabledChannelWritesNothing) {
  DebugTrapWrite("x", 1); // DR2 clear, output off
  EXPECT_TRUE(Traps().empty());
}

TEST_F(DebugTrapTest, BufferedModeHandsOverAFullBufferThenKeepsTheRest) {
  mDebugSettings.DebugOutputEnabled = 1;
  // Capacity 16 and a 20-byte message: the first 16 bytes fill the buffer and are handed over in
  // one trap with the buffer's address and 16. The last 4 bytes stay behind with Used 4.
  DebugTrapBuffer *Buffer = AddBuffer(16, 1, 1, ~0ULL);
  B.Log.Clear();
  const char Text[] = "ABCDEFGHIJKLMNOPQRST"; // 20 bytes
  DebugTrapWrite(Text, 20);
  auto Writes = Of(EventKind::PortWrite);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].A, 0xFFEDu);
  EXPECT_EQ(Writes[0].Width, 2u);
  // The single 16-bit write to port 0xFFED carries the first two bytes of the message, low byte
  // first.
  EXPECT_EQ(Writes[0].Value, 0x4241u);
  auto T = Traps();
  ASSERT_EQ(T.size(), 1u);
  EXPECT_EQ(T[0].Value, (uint32_t)(uintptr_t)Buffer->Text);
  EXPECT_EQ(T[0].B, 16u);
  EXPECT_EQ(Buffer->Used, 4);
  EXPECT_EQ(std::string((const char *)Buffer->Text, 4), "QRST");
  // The board read the handed-over text out of the buffer in its RAM.
  auto Texts = Of(EventKind::DebugText);
  ASSERT_EQ(Texts.size(), 1u);
  EXPECT_EQ(Texts[0].Text, "debug trap");
  EXPECT_EQ(std::string(Texts[0].Bytes.begin(), Texts[0].Bytes.end()), "ABCDEFGHIJKLMNOP");
}

// Calls the buffered writer directly. A one-byte text puts only that byte in the port value, and a
// zero-length text writes 0. Used grows by one in total.
TEST_F(DebugTrapTest, BufferedModeReadsOnlyTheBytesOfTheMessage) {
  DebugTrapBuffer *Buffer = AddBuffer(8, 1, 1, ~0ULL);
  B.Log.Clear();
  const char Text[] = "xy";
  DebugTrapBufferedWrite(Text, 1, Buffer);
  DebugTrapBufferedWrite(Text, 0, Buffer);
  auto Writes = Of(EventKind::PortWrite);
  ASSERT_EQ(Writes.size(), 2u);
  EXPECT_EQ(Writes[0].Value, 0x0078u) << "the byte after a one-byte text is not read";
  EXPECT_EQ(Writes[1].Value, 0x0000u);
  EXPECT_EQ(Buffer->Used, 1);
  // A null text or a null buffer produces no port write at all.
  DebugTrapBufferedWrite(nullptr, 3, Buffer);
  DebugTrapBufferedWrite(Text, 2, nullptr);
  EXPECT_EQ(Of(EventKind::PortWrite).size(), 2u);
}

TEST_F(DebugTrapTest, BufferedModeWithNoCapacityHandsEachMessageOverDirectly) {
  mDebugSettings.DebugOutputEnabled = 1;
  // Capacity 0 leaves no room to store anything. The message is signalled with its own address and
  // length, Used stays 0, and the first byte past the block is unchanged.
  DebugTrapBuffer *Buffer = AddBuffer(0, 1, 1, ~0ULL);
  // Text starts at kDebugTrapBufferTextOffset. With capacity 0 this is one past the registered
  // block.
  uint8_t *After = reinterpret_cast<uint8_t *>(Buffer) + kDebugTrapBufferTextOffset;
  uint8_t Before = *After; // the first byte past the registered buffer
  B.Log.Clear();
  const char Text[] = "abcdef";
  DebugTrapWrite(Text, 6);
  auto T = Traps();
  ASSERT_EQ(T.size(), 1u);
  EXPECT_EQ(T[0].Value, (uint32_t)(uintptr_t)Text);
  EXPECT_EQ(T[0].B, 6u);
  EXPECT_EQ(Buffer->Used, 0);
  EXPECT_EQ(*After, Before) << "nothing is stored outside Text";
}

TEST_F(DebugTrapTest, BufferWithOutputOffWritesNothingAtAll) {
  mDebugSettings.DebugOutputEnabled = 1;
  // The buffer's own output flag is 0. This silences both the port write and the trap, even with
  // the output setting at 1.
  AddBuffer(16, 0, 1, ~0ULL);
  B.Log.Clear();
  DebugTrapWrite("quiet", 5);
  EXPECT_TRUE(Of(EventKind::PortWrite).empty());
  EXPECT_TRUE(Traps().empty());
}

TEST_F(DebugTrapTest, BufferNotBufferedSignalsTheMessage) {
  mDebugSettings.DebugOutputEnabled = 1;
  // Buffered is 0, so the message is signalled directly. There is no port write and nothing is
  // stored in the buffer.
  DebugTrapBuffer *Buffer = AddBuffer(16, 1, 0, ~0ULL);
  B.Log.Clear();
  DebugTrapWrite("direct", 6);
  ASSERT_EQ(Traps().size(), 1u);
  EXPECT_EQ(Traps()[0].B, 6u);
  EXPECT_TRUE(Of(EventKind::PortWrite).empty());
  EXPECT_EQ(Buffer->Used, 0);
}

TEST_F(DebugTrapTest, LevelMaskComesFromTheBufferWhenOneIsFound) {
  // Every call returns TRUE. Only a found buffer replaces the caller's mask, here with 0x8000.
  UINT64 Mask = 0x55;
  EXPECT_TRUE(DebugTrapGetLevelMask(&Mask));
  EXPECT_EQ(Mask, 0x55u) << "no buffer: the default stays";
  AddBuffer(16, 1, 1, 0x8000);
  EXPECT_TRUE(DebugTrapGetLevelMask(&Mask));
  EXPECT_EQ(Mask, 0x8000u);
  B.Dr[3] = 0; // the debugger withdrew the buffer
  Mask = 0x55;
  EXPECT_TRUE(DebugTrapGetLevelMask(&Mask));
  EXPECT_EQ(Mask, 0x55u);
}

TEST_F(DebugTrapTest, BufferIsIgnoredWhenItsSignatureOrSizeIsWrong) {
  DebugTrapBuffer *Buffer = AddBuffer(64, 1, 1, 0x8000);
  DebugTrapBuffer *Found = nullptr;
  EXPECT_TRUE(FindDebugTrapBuffer(&Found));
  EXPECT_EQ(Found, Buffer);
  // Changing only the signature in place makes the lookup fail for the same buffer.
  Buffer->Signature = 0xDB1099CD;
  EXPECT_FALSE(FindDebugTrapBuffer(&Found));
}

// A registered block shorter than its fields plus Capacity bytes of text
// would let buffered writes run past it: such a buffer is not used.
TEST_F(DebugTrapTest, BufferShorterThanItsCapacityIsNotUsed) {
  mDebugSettings.DebugOutputEnabled = 1;
  // The block is registered 10 bytes past the text offset, while the payload claims 64 bytes of
  // text.
  AddBuffer(64, 1, 1, ~0ULL, (uint32_t)kDebugTrapBufferTextOffset + 10);
  DebugTrapBuffer *Found = nullptr;
  EXPECT_FALSE(FindDebugTrapBuffer(&Found));
  B.Log.Clear();
  DebugTrapWrite("0123456789ABCDEF", 16);
  ASSERT_EQ(Traps().size(), 1u) << "treated as no buffer: direct hand-over";
  EXPECT_TRUE(Of(EventKind::PortWrite).empty());
}

TEST_F(DebugTrapTest, SignalPutsCommandPortAddressAndLengthInRegisters) {
  // 0xFFFFFF00 lies in no live block of board RAM. The registers still carry the command, address
  // and length, but the board logs a "not readable" note instead of text.
  DebugTrapSignal(0xFFFFFF00, 0x9ABC);
  auto T = Traps();
  ASSERT_EQ(T.size(), 1u);
  EXPECT_EQ(T[0].A, 0xC0BF99CCu);
  EXPECT_EQ(T[0].Value, 0xFFFFFF00u);
  EXPECT_EQ(T[0].B, 0x9ABCu);
  ASSERT_FALSE(Of(EventKind::Note).empty());
  EXPECT_NE(Of(EventKind::Note).back().Text.find("not readable"), std::string::npos);
}

// EAX carries only 32 bits of the text's address: the board reads the text
// only from a live block of its RAM that holds all of it.
TEST_F(DebugTrapTest, BoardReadsTrapTextOnlyFromALiveBlockOfRam) {
  auto *Block = static_cast<char *>(B.Ram.Allocate(8));
  std::memcpy(Block, "abcdefgh", 8);
  uint32_t Address = (uint32_t)(uintptr_t)Block;
  // Offset 2 with length 6 ends exactly at the block's end and is read as "cdefgh". Length 9 runs
  // one byte past the block, and the call after Free hits a dead block. These two give the two
  // notes.
  DebugTrapSignal(Address + 2, 6);
  DebugTrapSignal(Address, 9); // runs past the block
  B.Ram.Free(Block);
  DebugTrapSignal(Address, 8); // freed
  auto Texts = Of(EventKind::DebugText);
  ASSERT_EQ(Texts.size(), 1u);
  EXPECT_EQ(std::string(Texts[0].Bytes.begin(), Texts[0].Bytes.end()), "cdefgh");
  unsigned Unreadable = 0;
  for (const auto &E : Of(EventKind::Note)) {
    Unreadable += E.Text.find("not readable") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(Unreadable, 2u);
}

} // namespace
