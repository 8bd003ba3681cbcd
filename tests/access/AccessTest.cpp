// Width-coded accessors, register access and the memory routines.
#include "support/DxeFixture.h"

#include "dxe/access/Access.h"

#include <cstring>

using sim::EventKind;

namespace {

// Adds nothing of its own; the tests use DxeFixture's board B and its helpers Of, FatalCodes and
// Stops.
class AccessTest : public DxeFixture {};

// Pairs a width code passed to the accessors with the number of bytes the access must span, 0
// meaning the code must be refused.
struct WidthCase {
  UINT32 Code;
  unsigned Bytes; // 0: unrecognised
};
// Codes 1, 2 and 3 give 1, 2 and 4 bytes, with or without 0x80 set; 0, 4, a bare 0x80, 0x84 and
// 0x101 must all be refused, so bits above the low byte count too.
const WidthCase kWidths[] = {{1, 1}, {0x81, 1}, {2, 2}, {0x82, 2}, {3, 4}, {0x83, 4},
                             {0, 0}, {4, 0},    {0x80, 0}, {0x84, 0}, {0x101, 0}};

// For each code, one write and then one read of port 0x99: recognised codes must log exactly one
// event of that width each way, refused codes none plus two fatal reports.
TEST_F(AccessTest, PortAccessHasExactlyTheCodedWidth) {
  B.DebugAgentAnswer = 1; // a fatal report returns, so the accessor's own return shows
  for (const WidthCase &Case : kWidths) {
    SCOPED_TRACE(Case.Code);
    // Clearing per case keeps Of and FatalCodes to this case's events only.
    B.Log.Clear();
    UINT32 Value = 0x12345678;
    PortWriteWidth(Case.Code, 0x10099, &Value); // the low 16 bits select the port
    // The pattern lets bytes the read did not write be told apart from bytes it did.
    UINT32 Read = 0xA5A5A5A5;
    PortReadWidth(Case.Code, 0x99, &Read);
    auto Writes = Of(EventKind::PortWrite);
    auto Reads = Of(EventKind::PortRead);
    if (Case.Bytes == 0) {
      EXPECT_TRUE(Writes.empty());
      EXPECT_TRUE(Reads.empty());
      EXPECT_EQ(Read, 0xA5A5A5A5u) << "a rejected read leaves the destination alone";
      // The write reports first with 0x10170, then the read with 0x10133.
      EXPECT_EQ(FatalCodes(), (std::vector<uint32_t>{0x10170, 0x10133}));
      continue;
    }
    ASSERT_EQ(Writes.size(), 1u);
    EXPECT_EQ(Writes[0].A, 0x99u);
    EXPECT_EQ(Writes[0].Width, Case.Bytes);
    // The logged value is Value cut to the width: 0x12345678 gives 0x5678 for 2 bytes and 0x78 for
    // 1.
    EXPECT_EQ(Writes[0].Value, Case.Bytes == 4 ? 0x12345678u : Case.Bytes == 2 ? 0x5678u : 0x78u);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].Width, Case.Bytes);
    // An unmapped port reads all ones of the access width; the bytes beyond it stay.
    UINT32 Expected = Case.Bytes == 4 ? 0xFFFFFFFF : Case.Bytes == 2 ? 0xA5A5FFFF : 0xA5A5A5FF;
    // For example, a 2-byte read stores 0xFFFF in the low half and keeps the pattern's 0xA5A5
    // above it.
    EXPECT_EQ(Read, Expected);
    EXPECT_TRUE(FatalCodes().empty());
  }
}

// The same table against 8 bytes of board RAM: a write must not spill past its width, and a read
// returns the stored low bytes.
TEST_F(AccessTest, MemoryAccessHasExactlyTheCodedWidth) {
  B.DebugAgentAnswer = 1;
  auto *Register = static_cast<uint8_t *>(B.Ram.Allocate(8));
  for (const WidthCase &Case : kWidths) {
    SCOPED_TRACE(Case.Code);
    B.Log.Clear();
    // Zeroing before each case makes any byte written beyond the width show up as nonzero in
    // Stored.
    std::memset(Register, 0, 8);
    UINT32 Value = 0x11223344;
    MemWriteWidth(Case.Code, (UINTN)Register, &Value);
    UINT32 Read = 0xA5A5A5A5;
    MemReadWidth(Case.Code, (UINTN)Register, &Read);
    if (Case.Bytes == 0) {
      EXPECT_TRUE(Of(EventKind::MmioWrite).empty());
      EXPECT_TRUE(Of(EventKind::MmioRead).empty());
      EXPECT_EQ(Read, 0xA5A5A5A5u);
      // The memory accessors report their own pair of codes, the write's 0x10355 first, then the
      // read's 0x10314.
      EXPECT_EQ(FatalCodes(), (std::vector<uint32_t>{0x10355, 0x10314}));
      continue;
    }
    ASSERT_EQ(Of(EventKind::MmioWrite).size(), 1u);
    EXPECT_EQ(Of(EventKind::MmioWrite)[0].Width, Case.Bytes);
    EXPECT_EQ(Of(EventKind::MmioRead)[0].Width, Case.Bytes);
    uint32_t Stored = 0;
    std::memcpy(&Stored, Register, 4);
    // The 4-byte case is written out because shifting a 32-bit 1 by 32 is undefined; for 2 bytes
    // the mask is (1 << 16) - 1 = 0xFFFF, so Stored must be 0x3344.
    uint32_t Mask = Case.Bytes == 4 ? 0xFFFFFFFF : (1u << (Case.Bytes * 8)) - 1;
    EXPECT_EQ(Stored, 0x11223344u & Mask) << "no byte beyond the access width is stored";
    // Only the masked bytes of Read are checked; what a narrow read leaves above its width is not
    // asserted here.
    EXPECT_EQ(Read & Mask, 0x11223344u & Mask);
  }
}

// With DebugAgentAnswer left unset, the first fatal report halts the board, and the halt carries
// the write accessor's code.
TEST_F(AccessTest, UnrecognisedWidthHaltsWithoutAnAgent) {
  UINT8 Value = 0;
  EXPECT_TRUE(Stops([&] { PortWriteWidth(0, 0x80, &Value); }, sim::BoardStop::Reason::Halt));
  EXPECT_EQ(B.Halted->Code, 0x10170u);
}

TEST_F(AccessTest, RegisterPrimitives) {
  // Bit 0 is already set, so setting it changes nothing, yet exactly one MsrWrite of 1 must be
  // logged.
  B.Msrs[0xC001100A] = 0x1;
  EXPECT_EQ(MsrSetBits(0xC001100A, 1), 1u) << "an unchanged value is still written back";
  auto Writes = Of(EventKind::MsrWrite);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].Value, 1u);
  // 0x100 is ORed into the stored 1, and the call returns the new value 0x101, which a plain read
  // confirms.
  EXPECT_EQ(MsrSetBits(0xC001100A, 0x100), 0x101u);
  EXPECT_EQ(MsrRead(0xC001100A), 0x101u);

  // Each Write returns the value it wrote; B.Dr[3] set directly shows that ReadDr3 reads the
  // board's register array.
  EXPECT_EQ(WriteDr2(0x99CC), 0x99CCu);
  EXPECT_EQ(ReadDr2(), 0x99CCu);
  EXPECT_EQ(WriteDr7(0x02000420), 0x02000420u);
  EXPECT_EQ(ReadDr7(), 0x02000420u);
  B.Dr[3] = 0x1234;
  EXPECT_EQ(ReadDr3(), 0x1234u);
  EXPECT_EQ(WriteCr4(0x8), 0x8u);
  EXPECT_EQ(ReadCr4(), 0x8u);

  // ReadTimeStamp returns B.Ticks, and one SpinPause advances it by exactly B.PauseTicks.
  B.Ticks = 100;
  EXPECT_EQ(ReadTimeStamp(), 100u);
  SpinPause();
  EXPECT_EQ(ReadTimeStamp(), 100u + B.PauseTicks);

  // The port argument is wider than 16 bits, and the event keeps all of it in A, with the tag 42
  // in B.
  PortWrite32Tagged(0xC0BF99CC, 0xDEADBEEF, 42);
  auto Tagged = Of(EventKind::PortWriteTagged);
  ASSERT_EQ(Tagged.size(), 1u);
  EXPECT_EQ(Tagged[0].A, 0xC0BF99CCu); // EDX holds the whole port argument
  EXPECT_EQ(Tagged[0].Value, 0xDEADBEEFu);
  EXPECT_EQ(Tagged[0].B, 42u);
}

// MemCopy must act like memmove: the copy direction follows the way the two ranges overlap.
TEST(MemRoutines, CopyIsOverlapSafeInBothDirections) {
  uint8_t Buffer[16];
  for (int Index = 0; Index < 16; Index++) {
    Buffer[Index] = (uint8_t)(Index + 1);
  }
  // Bytes 1..8 moved one place up: a forward copy would repeat byte 1 across the range, while a
  // backward one gives 1, 1, 2 .. 8 and leaves index 9, value 10, as it was.
  EXPECT_EQ(MemCopy(Buffer + 1, Buffer, 8), Buffer + 1); // destination inside the source: backwards
  const uint8_t Up[] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 10};
  EXPECT_EQ(0, std::memcmp(Buffer, Up, sizeof Up));

  for (int Index = 0; Index < 16; Index++) {
    Buffer[Index] = (uint8_t)(Index + 1);
  }
  // Bytes 2..9 moved one place down leave indexes 8 and 9 holding 9 and 10.
  MemCopy(Buffer, Buffer + 1, 8); // forwards
  const uint8_t Down[] = {2, 3, 4, 5, 6, 7, 8, 9, 9, 10};
  EXPECT_EQ(0, std::memcmp(Buffer, Down, sizeof Down));

  // The destination starting at the source's last byte is still an overlap:
  // a forward copy would overwrite that byte before reading it. Lengths
  // below and above the 8-byte moves.
  for (size_t Length : {2, 7, 9, 13}) {
    SCOPED_TRACE(Length);
    uint8_t Bytes[32], Expected[32];
    for (size_t Index = 0; Index < sizeof Bytes; Index++) {
      Bytes[Index] = (uint8_t)(0x40 + Index);
    }
    std::memcpy(Expected, Bytes, sizeof Bytes);
    // memmove on a copy gives the reference; for Length 7, bytes 2..8 go to 8..14, sharing index
    // 8.
    std::memmove(Expected + 2 + Length - 1, Expected + 2, Length);
    EXPECT_EQ(MemCopy(Bytes + 2 + Length - 1, Bytes + 2, Length), Bytes + 2 + Length - 1);
    EXPECT_EQ(0, std::memcmp(Bytes, Expected, sizeof Bytes));
  }
}

// The lengths straddle the 8-byte word size, 0 and 31 included, for the copy, zero and fill
// routines.
TEST(MemRoutines, LengthsAroundTheWordSize) {
  for (size_t Length : {0, 1, 7, 8, 9, 13, 16, 31}) {
    SCOPED_TRACE(Length);
    uint8_t Source[40], Target[40];
    for (size_t Index = 0; Index < sizeof Source; Index++) {
      Source[Index] = (uint8_t)(0x40 + Index);
    }
    // 0xEE marks bytes outside the range, so a write before Target + 1 or past the length shows.
    std::memset(Target, 0xEE, sizeof Target);
    // Odd offsets: the 8-byte moves need no alignment.
    EXPECT_EQ(MemCopy(Target + 1, Source + 3, Length), Target + 1);
    EXPECT_EQ(0, std::memcmp(Target + 1, Source + 3, Length));
    EXPECT_EQ(Target[0], 0xEE);
    EXPECT_EQ(Target[1 + Length], 0xEE) << "nothing past the length is written";

    std::memset(Target, 0xEE, sizeof Target);
    EXPECT_EQ(MemZero(Target + 1, Length), Target + 1);
    EXPECT_EQ(Target[0], 0xEE);
    EXPECT_EQ(Target[1 + Length], 0xEE);
    for (size_t Index = 0; Index < Length; Index++) {
      EXPECT_EQ(Target[1 + Index], 0);
    }
    // The fill runs over the range just zeroed, so every byte reading 0x5A proves the fill wrote
    // it; the value comes after the length.
    EXPECT_EQ(MemFill(Target + 1, Length, 0x5A), Target + 1);
    EXPECT_EQ(Target[1 + Length], 0xEE);
    for (size_t Index = 0; Index < Length; Index++) {
      EXPECT_EQ(Target[1 + Index], 0x5A);
    }
  }
}

TEST(MemRoutines, ZeroLengthTouchesNothing) {
  // Null pointers with length 0: nothing may be dereferenced.
  EXPECT_EQ(MemCopy(nullptr, nullptr, 0), nullptr);
  // Each routine returns its destination, even a null one, when the length is 0.
  EXPECT_EQ(MemZero(nullptr, 0), nullptr);
  EXPECT_EQ(MemFill(nullptr, 0, 1), nullptr);
}

} // namespace
