// The serial channels on the virtual board's UARTs: bursts and TEMT waits of
// the legacy channel, time-outs, line-feed expansion, and the choice between
// I/O and memory access by the base setting.
#include "support/DxeFixture.h"

#include "dxe/debug/DebugSettings.h"
#include "dxe/debug/SerialChannels.h"
#include "sim/DebugBoard.h"

#include <string>
#include <vector>

using sim::EventKind;
using sim::LineStatusScript;

namespace {

// The debug parts of the board are looked up only after the base fixture's SetUp, so each test
// reaches the UARTs through Parts, never through stale state.
class SerialChannelTest : public DxeFixture {
protected:
  sim::DebugParts *Parts = nullptr;
  void SetUp() override {
    DxeFixture::SetUp();
    Parts = &sim::DebugPartsOf(B);
  }
  // After(n) sets the status bit on read n+1 (After(2) takes three reads, After(1999) is set on
  // the 2,000th read). Never() keeps the bit clear, so every wait runs to its limit.
  static LineStatusScript After(unsigned Reads) { return {LineStatusScript::Mode::AfterReads, Reads}; }
  static LineStatusScript Never() { return {LineStatusScript::Mode::Never, 0}; }

  // The accesses to the legacy UART as a compact string: "r" for each LSR
  // read, "w" for each THR write.
  std::string LegacyPattern() const {
    std::string Out;
    // A logged event may stand for several identical accesses; its Count expands here into that
    // many letters. Only LSR reads at 0x3FD and THR writes at 0x3F8 are kept.
    for (const auto &E : B.Log.All()) {
      if (E.Kind == EventKind::PortRead && E.A == 0x3FD) {
        Out += std::string(E.Count, 'r');
      } else if (E.Kind == EventKind::PortWrite && E.A == 0x3F8) {
        Out += std::string(E.Count, 'w');
      }
    }
    return Out;
  }
  static std::string Repeat(char C, size_t N) { return std::string(N, C); }
};

TEST_F(SerialChannelTest, LegacyFortyBytesGoInBurstsOf16_16_8AfterATemtWaitEach) {
  Parts->IoUart.Temt = After(2); // each wait takes three reads
  Parts->IoUart.Thre = Never();  // the legacy channel looks only at TEMT
  std::string Text(40, 'x');
  EXPECT_EQ(LegacySerialWrite((const UINT8 *)Text.data(), Text.size()), 40u);
  // 40 bytes go out as bursts of 16, 16 and 8, and each burst waits first for TEMT (three reads
  // with After(2)). THRE is never set, so the writes can only come from the TEMT waits.
  EXPECT_EQ(LegacyPattern(), "rrr" + Repeat('w', 16) + "rrr" + Repeat('w', 16) + "rrr" + Repeat('w', 8));
  EXPECT_EQ(std::string(Parts->IoUart.Sent.begin(), Parts->IoUart.Sent.end()), Text);
}

TEST_F(SerialChannelTest, LegacyTemtTimeOutBeforeSecondBurstDropsTheRest) {
  B.TraceReads = false;
  Parts->IoUart.StuckAfterBytes = 16;
  std::string Text(40, 'y');
  // The first 16 bytes go out after one LSR read. The wait before the second burst then runs its
  // full 65,535 reads and the other 24 bytes are dropped, yet the call returns 0, not 16.
  EXPECT_EQ(LegacySerialWrite((const UINT8 *)Text.data(), Text.size()), 0u);
  EXPECT_EQ(Parts->IoUart.Sent.size(), 16u);
  EXPECT_EQ(Parts->IoUart.LsrReads, 1u + 65535u) << "one read before the first burst, a full wait before the second";
}

TEST_F(SerialChannelTest, LegacyEmptyWriteOnlyWaitsForThreAndTemt) {
  const struct {
    LineStatusScript Thre, Temt;
    unsigned Reads;
  } Cases[] = {
      {After(0), After(0), 1},
      {After(3), After(0), 4},
      {After(0), After(5), 6},
      {Never(), After(0), 65535},
      {After(0), Never(), 65535},
  };
  B.TraceReads = false;
  for (const auto &Case : Cases) {
    Parts->IoUart.Thre = Case.Thre;
    Parts->IoUart.Temt = Case.Temt;
    Parts->IoUart.RestartScript();
    const UINT8 Byte = 'z';
    EXPECT_EQ(LegacySerialWrite(&Byte, 0), 0u);
    EXPECT_EQ(Parts->IoUart.LsrReads, Case.Reads);
  }
  EXPECT_TRUE(Parts->IoUart.Sent.empty());
  // A NULL text returns 0 at once, so the read count still holds the last case's 65,535.
  EXPECT_EQ(LegacySerialWrite(nullptr, 5), 0u);
  EXPECT_EQ(Parts->IoUart.LsrReads, 65535u) << "a NULL text touches no register";
}

TEST_F(SerialChannelTest, PutCharWaitsAtMost2000LineStatusReads) {
  B.TraceReads = false;
  // Each character waits for THRE for at most 2,000 reads. Set on read 2,000 it is sent; set one
  // read later, SerialPutChar returns false and the character is dropped.
  Parts->IoUart.Thre = After(1999); // set on the 2000th read
  EXPECT_TRUE(SerialPutChar('a'));
  EXPECT_EQ(Parts->IoUart.LsrReads, 2000u);
  Parts->IoUart.Thre = After(2000); // one read too late
  Parts->IoUart.LsrReads = 0;
  EXPECT_FALSE(SerialPutChar('b'));
  EXPECT_EQ(Parts->IoUart.LsrReads, 2000u);
  EXPECT_EQ(std::string(Parts->IoUart.Sent.begin(), Parts->IoUart.Sent.end()), "a");
}

TEST_F(SerialChannelTest, SerialWriteExpandsLineFeedsAndSkipsOnlyTimedOutCharacters) {
  const char Text[] = "ab\r\nc\n";
  SerialWrite(Text, sizeof Text - 1);
  // Every LF gets a CR before it, even one already preceded by CR, so "\r\n" becomes "\r\r\n". Six
  // characters plus two added CRs make 8 on the wire.
  EXPECT_EQ(std::string(Parts->IoUart.Sent.begin(), Parts->IoUart.Sent.end()), "ab\r\r\nc\r\n");

  // A UART that never gets ready: every character, added carriage returns
  // included, costs 2000 reads and is dropped; nothing stops early.
  B.TraceReads = false;
  Parts->IoUart.Sent.clear();
  Parts->IoUart.LsrReads = 0;
  Parts->IoUart.Thre = Never();
  SerialWrite(Text, sizeof Text - 1);
  EXPECT_TRUE(Parts->IoUart.Sent.empty());
  // Each of the 8 characters times out on its own after 2,000 reads, and the next one is still
  // tried.
  EXPECT_EQ(Parts->IoUart.LsrReads, 8u * 2000u);
}

TEST_F(SerialChannelTest, BaseChoosesPortOrMemoryAccess) {
  const struct {
    UINT64 Base;
    EventKind Read, Write;
    uint64_t Lsr, Thr;
  } Cases[] = {
      {0x3F8, EventKind::PortRead, EventKind::PortWrite, 0x3FD, 0x3F8},
      {0x2F8, EventKind::PortRead, EventKind::PortWrite, 0x2FD, 0x2F8},
      {0xFFFF, EventKind::PortRead, EventKind::PortWrite, 0x0004, 0xFFFF}, // port number truncated to 16 bits
      {0x10000, EventKind::MmioRead, EventKind::MmioWrite, 0x10014, 0x10000},
      {sim::kDefaultMmioUartBase, EventKind::MmioRead, EventKind::MmioWrite, sim::kDefaultMmioUartBase + 0x14,
       sim::kDefaultMmioUartBase},
  };
  for (const auto &Case : Cases) {
    B.Log.Clear();
    mDebugSettings.SerialPortBase = Case.Base;
    EXPECT_TRUE(SerialPutChar('k'));
    const auto &All = B.Log.All();
    ASSERT_EQ(All.size(), 2u) << std::hex << Case.Base;
    EXPECT_EQ(All[0].Kind, Case.Read);
    EXPECT_EQ(All[0].A, Case.Lsr);
    EXPECT_EQ(All[0].Width, 1u);
    EXPECT_EQ(All[1].Kind, Case.Write);
    EXPECT_EQ(All[1].A, Case.Thr);
    EXPECT_EQ(All[1].Width, 1u);
    EXPECT_EQ(All[1].Value, (uint64_t)'k');
  }
  // Only the default memory-mapped base reaches that UART, so the 0x10000 case adds nothing to its
  // Sent text.
  EXPECT_EQ(std::string(Parts->MmioUart.Sent.begin(), Parts->MmioUart.Sent.end()), "k");
}

TEST_F(SerialChannelTest, MemoryMappedUartHonoursItsScript) {
  mDebugSettings.SerialPortBase = sim::kDefaultMmioUartBase;
  Parts->MmioUart.Thre = After(4);
  SerialWrite("hi\n", 3);
  EXPECT_EQ(std::string(Parts->MmioUart.Sent.begin(), Parts->MmioUart.Sent.end()), "hi\r\n");
  // After(4) makes each character take five LSR reads. "hi\n" goes out as 4 characters because of
  // the added CR, so 4 × 5 = 20 reads.
  EXPECT_EQ(Parts->MmioUart.LsrReads, 4u * 5u);
  auto Texts = Of(EventKind::DebugText);
  ASSERT_EQ(Texts.size(), 1u);
  EXPECT_EQ(Texts[0].Text, "serial mmio 0xFEDC9000");
}

} // namespace
