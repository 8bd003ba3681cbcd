// Tests of the format engine: the conversion table, the buffer and format
// limits, line-break translation, wide output and format, count-only mode and
// huge widths (which must cost no time).
#include "dxe/debug/Format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

using Slots = std::array<UINT64, 8>;

// Turns a pointer into a 64-bit argument slot by way of UINTN, so strings, GUIDs and times can sit
// in the same Slots array as plain numbers.
UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

// Expands Format with up to eight 64-bit argument slots (unused ones are not
// read) into a buffer of BufferSize characters.
UINTN Expand(void *Buffer, UINTN BufferSize, UINTN Flags, const void *Format, const Slots &Args) {
  // All eight slots are passed on every call, and the engine takes only as many as the format
  // uses. Slots left out of a brace list are zero, so a short list is harmless and any extra
  // conversion reads zero.
  return FormatToBufferVarArgs(Buffer, BufferSize, Flags, Format, Args[0], Args[1], Args[2], Args[3], Args[4],
                               Args[5], Args[6], Args[7]);
}

// Expands with flags 0 (8-bit format, 8-bit output) into a 512-byte buffer filled with 'Z'. It
// checks that the length fits and that a zero sits right after the text, then returns the text
// before that zero. The 'Z' fill makes a missing terminator show up instead of matching a zero
// left over from earlier.
std::string Ascii(const char *Format, const Slots &Args = {}) {
  char Buffer[512];
  std::memset(Buffer, 'Z', sizeof(Buffer));
  UINTN Length = Expand(Buffer, sizeof(Buffer), 0, Format, Args);
  EXPECT_LT(Length, sizeof(Buffer));
  EXPECT_EQ(Buffer[Length], 0) << "terminator after " << Length << " characters";
  return std::string(Buffer, Length);
}

// Across its groups this GUID uses each hex digit 0 to F once. Data3 is 0x0789, so its leading
// zero must survive the four-digit padding, and the eight Data4 bytes must come out in array
// order.
const EFI_GUID kGuid = {0x12AB34CD, 0x5E6F, 0x0789, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17}};
// The %t rows expect month/day/year, two blanks, then hour:minute with two-digit fields
// ("03/07/2026  09:05"). The seconds, nanoseconds, time zone and daylight fields set here do not
// appear in the output.
const EFI_TIME kTime = {2026, 3, 7, 9, 5, 59, 0, 123456789, -60, 1, 0};
// Every shown field is at its type's maximum, so the %t row proves that fields are padded to a
// minimum width and never cut: "255/255/65535  255:255".
const EFI_TIME kWideTime = {65535, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0};
// The middle character is above 0xFF, so 8-bit output keeps only its low byte while wide output
// must keep it whole.
const char16_t kWide[] = u"w\u263Ade";

// One case of the conversion table: the format, up to eight argument slots (missing ones are
// zero), and the exact text expected.
struct Row {
  const char *Format;
  Slots Args;
  const char *Output;
};

// Each row runs through Ascii, so its Output is the whole 8-bit result without the terminator.
// Without l, a row uses only the low 32 bits of its slot: 0x123456789A under %x gives 3456789A. An
// unknown status prints like %08X of the slot, so 0x80000000000000FF gives 000000FF.
const Row kRows[] = {
    // The worked examples of the grammar.
    {"%5d", {42}, "   42"},
    {"%05d", {(UINT64)-42}, "-0042"},
    {"%,d", {1234567}, "1,234,567"},
    {"%,08d", {1234}, "   1,234"},
    {"%x", {255}, "FF"},
    {"%08x", {255}, "000000FF"},
    {"%8x", {0xABC}, "     ABC"},
    {"%8X", {0xABC}, "00000ABC"},
    {"%.5a", {Ptr("ab")}, "   ab"},
    {"%-8.5a", {Ptr("ab")}, "   ab   "},
    {"%c", {0}, " "},
    {"%.0d", {0}, ""},
    {"%+.0d", {0}, "+"},
    {"%r", {0x8000000000000002ULL}, "Invalid Parameter"},
    {"%r", {0x80000000000000FFULL}, "000000FF"},

    // x and X: upper-case digits both; X pads with zeros, x with blanks.
    {"%x", {0xabc}, "ABC"},
    {"%X", {0xabc}, "ABC"},
    {"%-8X|", {0xabc}, "ABC     |"},
    {"%8.4X", {0xabc}, "    0ABC"},
    {"%x", {0x123456789AULL}, "3456789A"},
    {"%lx", {0x123456789AULL}, "123456789A"},
    {"%lX", {~0ULL}, "FFFFFFFFFFFFFFFF"},
    {"%+x % X", {255, 1}, "+FF  1"},

    // d uses the low 32 bits sign-extended, ld all 64; u and x are unsigned.
    {"%d", {0x100000005ULL}, "5"},
    {"%ld", {0x100000005ULL}, "4294967301"},
    {"%d", {0xFFFFFFFFULL}, "-1"},
    {"%ld", {0xFFFFFFFFULL}, "4294967295"},
    {"%d", {0x80000000ULL}, "-2147483648"},
    {"%Ld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"%lld", {(UINT64)-7}, "-7"},
    {"%u", {0x1FFFFFFFFULL}, "4294967295"},
    {"%lu", {~0ULL}, "18446744073709551615"},

    // Prefix flags: u drops the sign flag but keeps the blank; sign beats blank.
    {"%+d % d % +d %+d", {5, 5, 5, (UINT64)-5}, "+5  5 +5 -5"},
    {"%+u|% u|%+ u", {5, 5, 5}, "5| 5| 5"},
    {"%08d|%+08d|% 08d", {(UINT64)-42, 42, 42}, "-0000042|+0000042| 0000042"},
    {"%5.3d|%-6.3d|", {(UINT64)-7, 7}, " -007|007   |"},
    {"%08.3d|%-05d|%0d", {42, 42, 0}, "     042|42   |0"},
    {"%.d|%.0d|%5.0d|", {0, 0, 0}, "0||     |"},

    // p: 64-bit, upper case, zero flag, no sign or blank.
    {"%p", {0x1234}, "1234"},
    {"%16p", {0x1234}, "0000000000001234"},
    {"%+ p", {0xFFFFFFFF00000000ULL}, "FFFFFFFF00000000"},

    // Comma grouping: decimal only, clears the zero flag and the precision.
    {"%,d", {(UINT64)-1234567}, "-1,234,567"},
    {"%,d|%,d|%,d|%,d", {0, 123, 1000, 999999}, "0|123|1,000|999,999"},
    {"%,10d|%-,10d|", {1234, 1234}, "     1,234|1,234     |"},
    {"%+,d|%,.0d|%,.9d", {1234, 0, 12}, "+1,234|0|12"},
    {"%,lu", {~0ULL}, "18,446,744,073,709,551,615"},
    {"%,x", {0x12345}, "12345"},
    {"%,8d|%,12d|%,4d", {123456, 123456789, 100}, " 123,456| 123,456,789| 100"},

    // Width and precision from arguments.
    {"%*d|%-*d|", {5, 42, 4, 7}, "   42|7   |"},
    {"%.*a|%*.*a|", {2, Ptr("abcdef"), 6, 3, Ptr("abcdef")}, "ab|   abc|"},

    // Strings: a is 8-bit, s and S are 16-bit; precision cuts and pads.
    {"%a|%8a|%-8a|", {Ptr("text"), Ptr("text"), Ptr("text")}, "text|    text|text    |"},
    {"%.3a|%.0a|", {Ptr("abcdef"), Ptr("abcdef")}, "abc||"},
    {"%s|%S|%.2s", {Ptr(u"wide"), Ptr(u"WIDE"), Ptr(u"wide")}, "wide|WIDE|wi"},
    {"%a|%s|%S|%7.3a|", {0, 0, 0, 0}, "<null string>|<null string>|<null string>|    <nu|"},

    // Characters and other conversion characters.
    {"%c%c|%3c|%-3c|%.0c|", {'O', 'K', 'A', 'B', 'C'}, "OK|  A|B  ||"},
    {"%c", {0x1241}, "A"},
    {"100%%|%5%|%q|%-3q|", {}, "100%|    %|q|q  |"},

    // GUIDs, times and status codes.
    {"%g", {Ptr(&kGuid)}, "12AB34CD-5E6F-0789-A0B1-C2D3E4F50617"},
    {"%g|%t", {0, 0}, "<null guid>|<null time>"},
    {"%t", {Ptr(&kTime)}, "03/07/2026  09:05"},
    {"%t", {Ptr(&kWideTime)}, "255/255/65535  255:255"},
    {"[%40g]", {Ptr(&kGuid)}, "[    12AB34CD-5E6F-0789-A0B1-C2D3E4F50617]"},
    {"%.8g|%-12r|", {Ptr(&kGuid), 0}, "12AB34CD|Success     |"},
    {"%r|%r|%r|%r",
     {5, 6, 0x8000000000000000ULL, 0x8000000000000022ULL},
     "Warning Stale Data|00000006|00000000|00000022"},
    {"%r", {0x123456789ULL}, "23456789"},

    // Line breaks: LF becomes CR LF; LF CR and CR LF are one break; CR alone stays.
    {"a\nb", {}, "a\r\nb"},
    {"a\n\rb", {}, "a\r\nb"},
    {"a\r\nb", {}, "a\r\nb"},
    {"a\rb", {}, "a\rb"},
    {"a\n\n", {}, "a\r\n\r\n"},
    {"a\r\r\n", {}, "a\r\r\n"},
    {"%\n\r|%\r|%5\n|%.1\n|", {}, "\r\n|\r|   \r\n|\r|"},

    // A format ending inside an item.
    {"%", {}, ""},
    {"ab%", {}, "ab"},
    {"%5", {}, "     "},
    {"ab%-5", {}, "ab     "},
    {"%.3", {}, ""},
    {"%l", {}, ""},
};

// The format string goes into the failure message, so a failing row can be told apart from the
// many others checked in this one test.
TEST(FormatEngine, ConversionTable) {
  for (const Row &Case : kRows) {
    EXPECT_EQ(Ascii(Case.Format, Case.Args), Case.Output) << "format \"" << Case.Format << "\"";
  }
}

// The status texts are indexed in table order: entries 0 to 5 are the success and warning codes,
// and entries 6 to 38 are the error codes 1 to 33.
TEST(FormatEngine, StatusTexts) {
  static const char *const kTexts[39] = {"Success",
                                         "Warning Unknown Glyph",
                                         "Warning Delete Failure",
                                         "Warning Write Failure",
                                         "Warning Buffer Too Small",
                                         "Warning Stale Data",
                                         "Load Error",
                                         "Invalid Parameter",
                                         "Unsupported",
                                         "Bad Buffer Size",
                                         "Buffer Too Small",
                                         "Not Ready",
                                         "Device Error",
                                         "Write Protected",
                                         "Out of Resources",
                                         "Volume Corrupt",
                                         "Volume Full",
                                         "No Media",
                                         "Media changed",
                                         "Not Found",
                                         "Access Denied",
                                         "No Response",
                                         "No mapping",
                                         "Time out",
                                         "Not started",
                                         "Already started",
                                         "Aborted",
                                         "ICMP Error",
                                         "TFTP Error",
                                         "Protocol Error",
                                         "Incompatible Version",
                                         "Security Violation",
                                         "CRC Error",
                                         "End of Media",
                                         "Reserved (29)",
                                         "Reserved (30)",
                                         "End of File",
                                         "Invalid Language",
                                         "Compromised Data"};
  for (UINT64 Entry = 0; Entry < 39; Entry++) {
    // The status code is derived from the table index. Entry 5 gives status 5 ("Warning Stale
    // Data"). Entry 6 gives 0x8000000000000001 ("Load Error"). Entry 34 gives error code 29, whose
    // text is "Reserved (29)". Entry 38 gives 0x8000000000000021 ("Compromised Data").
    UINT64 Status = Entry <= 5 ? Entry : (0x8000000000000000ULL | (Entry - 5));
    EXPECT_EQ(Ascii("%r", {Status}), kTexts[Entry]) << "entry " << Entry;
  }
  // Ties the header's named constants to the same table entries that were reached above by raw
  // number.
  EXPECT_EQ(Ascii("%r", {EFI_NOT_FOUND}), "Not Found");
  EXPECT_EQ(Ascii("%r", {EFI_WARN_BUFFER_TOO_SMALL}), "Warning Buffer Too Small");
}

// The 36 characters follow the 8-4-4-4-12 layout, with dashes only at offsets 8, 13, 18 and 23.
TEST(FormatEngine, GuidHasDashesAfterEveryGroup) {
  std::string Text = Ascii("%g", {Ptr(&kGuid)});
  ASSERT_EQ(Text.size(), 36u);
  for (size_t Index = 0; Index < Text.size(); Index++) {
    bool Dash = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    EXPECT_EQ(Text[Index] == '-', Dash) << Text;
    if (!Dash) {
      // Every other character must be an upper-case hex digit; lower-case letters would fail this
      // check.
      EXPECT_TRUE(std::strchr("0123456789ABCDEF", Text[Index]) != nullptr) << Text;
    }
  }
}

// GUIDs and unknown statuses are rendered by the engine's own grammar: a GUID
// is the GUID format over its fields, an unknown status is %08X of its slot.
TEST(FormatEngine, GuidAndStatusTextsFollowTheirFormats) {
  // A fixed seed makes the 500 random GUIDs and statuses the same on every run, so a failure can
  // be reproduced.
  std::mt19937_64 Random(0x6A1D);
  for (int Iteration = 0; Iteration < 500; Iteration++) {
    UINT64 Bits[2] = {Random(), Random()};
    EFI_GUID Guid;
    // Two 64-bit random values fill the 16 bytes of the GUID, so every field, including the Data4
    // bytes, gets random content.
    std::memcpy(&Guid, Bits, sizeof(Guid));
    char Expected[64];
    // The expected text comes from the engine's own zero-padded %x items over each field. This
    // proves that %g is exactly that format applied to Data1, Data2, Data3 and the eight Data4
    // bytes.
    UINTN Length = FormatToBufferVarArgs(
        Expected, sizeof(Expected), 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (UINT64)Guid.Data1,
        (UINT64)Guid.Data2, (UINT64)Guid.Data3, (UINT64)Guid.Data4[0], (UINT64)Guid.Data4[1],
        (UINT64)Guid.Data4[2], (UINT64)Guid.Data4[3], (UINT64)Guid.Data4[4], (UINT64)Guid.Data4[5],
        (UINT64)Guid.Data4[6], (UINT64)Guid.Data4[7]);
    EXPECT_EQ(Ascii("%g", {Ptr(&Guid)}), std::string(Expected, Length));

    // The table codes reach at most 0x21 (error 33), so setting bit 6 keeps the value out of both
    // the warning range and the error range, with or without the high bit.
    UINT64 Status = Random() | 0x40; // never a table entry
    if (Random() % 2) {
      Status |= 0x8000000000000000ULL;
    }
    // Unknown statuses must match %08X of the same slot, which formats only the low 32 bits. The
    // high bit set above therefore never appears in either text.
    EXPECT_EQ(Ascii("%r", {Status}), Ascii("%08X", {Status})) << std::hex << Status;
  }
}

// Rejected calls return 0 and leave the buffer as it was, terminator included.
TEST(FormatEngine, RejectedCallsWriteNothing) {
  // One rejected call: a name for the failure message, whether the buffer or the format is NULL,
  // the buffer size and the flags.
  struct Case {
    const char *Name;
    bool NullBuffer;
    UINTN BufferSize;
    UINTN Flags;
    bool NullFormat;
  };
  // Count-only mode does not save a NULL format or a size above the limit. A size of 0 alone is
  // rejected only without count-only, because the CountOnly test treats size 0 as no buffer.
  const Case kCases[] = {
      {"NULL buffer", true, 16, 0, false},
      {"NULL format", false, 16, 0, true},
      {"NULL format, count only", false, 0, FORMAT_COUNT_ONLY, true},
      {"size 0", false, 0, 0, false},
      {"size above the limit", false, FORMAT_MAX_STRING_LENGTH + 1, 0, false},
      {"size above the limit, count only", false, FORMAT_MAX_STRING_LENGTH + 1, FORMAT_COUNT_ONLY, false},
  };
  for (const Case &Each : kCases) {
    char Buffer[8];
    // The 'Z' fill makes any write show up, a terminator included.
    std::memset(Buffer, 'Z', sizeof(Buffer));
    UINTN Length = Expand(Each.NullBuffer ? nullptr : Buffer, Each.BufferSize, Each.Flags,
                          Each.NullFormat ? nullptr : "text", {});
    EXPECT_EQ(Length, 0u) << Each.Name;
    EXPECT_EQ(std::string(Buffer, sizeof(Buffer)), std::string(sizeof(Buffer), 'Z')) << Each.Name;
  }
}

TEST(FormatEngine, MissingArgumentListReadsZeros) {
  char Buffer[32];
  // With a NULL argument list every slot reads zero. %d gives "0", %a gives "<null string>", %*d
  // takes width 0 and value 0, and %r gives "Success". That is 1+1+13+1+1+1+7 = 25 characters.
  EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), 0, "%d|%a|%*d|%r", nullptr), 25u);
  EXPECT_EQ(std::string(Buffer), "0|<null string>|0|Success");
}

TEST(FormatEngine, BufferSizeOneHoldsOnlyTheTerminator) {
  char Buffer[4] = {'Z', 'Z', 'Z', 'Z'};
  // Size 1 leaves room for the terminator only, so nothing of the text is written, 0 is returned,
  // and the byte after the terminator stays 'Z'.
  EXPECT_EQ(Expand(Buffer, 1, 0, "text %d", {42}), 0u);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], 'Z');
}

// Each expected output is exactly BufferSize-1 characters long. The cut can fall in padding,
// inside digits, inside a comma-grouped number, inside a GUID or status text, or between the CR
// and LF of a translated line break: "a\nb" at size 3 keeps "a\r".
TEST(FormatEngine, LongOutputIsCutAndTerminated) {
  struct Case {
    const char *Format;
    Slots Args;
    UINTN BufferSize;
    const char *Output;
  };
  const Case kCases[] = {
      {"Hello, world", {}, 6, "Hello"},
      {"%10d", {42}, 5, "    "},
      {"%08X", {0xABC}, 4, "000"},
      {"12%d", {3456}, 4, "123"},
      {"%,d", {1234567}, 5, "1,23"},
      {"%a!", {Ptr("abcdef")}, 4, "abc"},
      {"%-8a|", {Ptr("ab")}, 5, "ab  "},
      {"%g", {Ptr(&kGuid)}, 10, "12AB34CD-"},
      {"a\nb", {}, 3, "a\r"},
      {"%r", {EFI_WARN_BUFFER_TOO_SMALL}, 23, "Warning Buffer Too Sma"},
      {"%a", {Ptr("abcdefghijklmnopqrstuvwxyz0123456789")}, 30, "abcdefghijklmnopqrstuvwxyz012"},
      {"%ld|", {(UINT64)INT64_MIN}, 21, "-9223372036854775808"},
      {"%lX%lX", {~0ULL, ~0ULL}, 24, "FFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const Case &Each : kCases) {
    char Buffer[64];
    std::memset(Buffer, 'Z', sizeof(Buffer));
    UINTN Length = Expand(Buffer, Each.BufferSize, 0, Each.Format, Each.Args);
    // A cut call returns the number of characters written, not the full length; only count-only
    // mode reports the full length.
    EXPECT_EQ(Length, Each.BufferSize - 1) << Each.Format;
    EXPECT_EQ(std::string(Buffer, Length), Each.Output) << Each.Format;
    EXPECT_EQ(Buffer[Length], 0) << Each.Format;
    // The byte after the terminator stays 'Z', so the engine writes nothing past the given size.
    EXPECT_EQ(Buffer[Length + 1], 'Z') << Each.Format;
  }
}

TEST(FormatEngine, FormatLengthLimit) {
  // A format of exactly FORMAT_MAX_STRING_LENGTH characters is still accepted.
  std::string Format(FORMAT_MAX_STRING_LENGTH, 'f');
  char Buffer[16];
  std::memset(Buffer, 'Z', sizeof(Buffer));
  // At the limit, output is only cut to the 16-character buffer (15 plus terminator), and
  // count-only still reports the whole length.
  EXPECT_EQ(Expand(Buffer, sizeof(Buffer), 0, Format.c_str(), {}), 15u);
  EXPECT_EQ(std::string(Buffer), std::string(15, 'f'));
  EXPECT_EQ(Expand(nullptr, 0, FORMAT_COUNT_ONLY, Format.c_str(), {}), FORMAT_MAX_STRING_LENGTH);

  Format.push_back('f');
  std::memset(Buffer, 'Z', sizeof(Buffer));
  // One character over the limit rejects the call outright: it returns 0 and leaves the buffer
  // untouched, and count-only returns 0 as well.
  EXPECT_EQ(Expand(Buffer, sizeof(Buffer), 0, Format.c_str(), {}), 0u);
  EXPECT_EQ(std::string(Buffer, sizeof(Buffer)), std::string(sizeof(Buffer), 'Z'));
  EXPECT_EQ(Expand(nullptr, 0, FORMAT_COUNT_ONLY, Format.c_str(), {}), 0u);

  // A 16-bit format is measured in 16-bit characters.
  std::u16string Wide(FORMAT_MAX_STRING_LENGTH, u'w');
  // The limit counts 16-bit characters, not bytes, so a wide format of the same character count is
  // accepted and one more is rejected.
  EXPECT_EQ(Expand(Buffer, sizeof(Buffer), FORMAT_WIDE_FORMAT, Wide.c_str(), {}), 15u);
  Wide.push_back(u'w');
  EXPECT_EQ(Expand(Buffer, sizeof(Buffer), FORMAT_WIDE_FORMAT, Wide.c_str(), {}), 0u);
}

TEST(FormatEngine, StringLengths) {
  // A NULL string has length 0 and is not dereferenced.
  EXPECT_EQ(AsciiStringLength(nullptr), 0u);
  EXPECT_EQ(WideStringLength(nullptr), 0u);
  EXPECT_EQ(AsciiStringLength(""), 0u);
  EXPECT_EQ(AsciiStringLength("abc"), 3u);
  EXPECT_EQ(WideStringLength(u"abcd"), 4u);
  std::string Long(FORMAT_MAX_STRING_LENGTH, 'x');
  EXPECT_EQ(AsciiStringLength(Long.c_str()), FORMAT_MAX_STRING_LENGTH);
  Long.append(5, 'x');
  // Past the limit the result stays at FORMAT_MAX_STRING_LENGTH + 1, whether the string is 5 or 7
  // characters too long, so callers can see "too long" by comparing against the limit.
  EXPECT_EQ(AsciiStringLength(Long.c_str()), FORMAT_MAX_STRING_LENGTH + 1);
  std::u16string Wide(FORMAT_MAX_STRING_LENGTH + 7, u'x');
  EXPECT_EQ(WideStringLength(Wide.c_str()), FORMAT_MAX_STRING_LENGTH + 1);
}

// Wide output writes each character as two bytes, low byte first, and ends with a 16-bit zero.
// Expand gets a size of 64 characters, which is the 128 bytes of Buffer. The cases show that %c
// keeps a character above 0xFF, that LF still becomes CR LF, and that a 16-bit format literal
// passes through whole.
TEST(FormatEngine, WideOutputAndWideFormat) {
  struct Case {
    UINTN Flags;
    const void *Format;
    Slots Args;
    std::u16string Output;
  };
  const Case kCases[] = {
      {FORMAT_WIDE_OUTPUT, "%a=%5d %c\n", {Ptr("ab"), 42, 0x263A}, u"ab=   42 \u263A\r\n"},
      {FORMAT_WIDE_OUTPUT, "%s|%,d|%g", {Ptr(kWide), 1234, 0}, u"w\u263Ade|1,234|<null guid>"},
      {FORMAT_WIDE_OUTPUT | FORMAT_WIDE_FORMAT, u"\u263A%s %r", {Ptr(kWide), 0}, u"\u263Aw\u263Ade Success"},
  };
  for (const Case &Each : kCases) {
    UINT8 Buffer[128];
    std::memset(Buffer, 0x5A, sizeof(Buffer));
    UINTN Length = Expand(Buffer, 64, Each.Flags, Each.Format, Each.Args);
    ASSERT_EQ(Length, Each.Output.size());
    for (size_t Index = 0; Index <= Length; Index++) {
      char16_t Expected = Index < Length ? Each.Output[Index] : 0;
      EXPECT_EQ(Buffer[2 * Index], (UINT8)Expected) << Index;
      EXPECT_EQ(Buffer[2 * Index + 1], (UINT8)(Expected >> 8)) << Index;
    }
    // The byte after the two-byte terminator is still 0x5A, so nothing is written past it.
    EXPECT_EQ(Buffer[2 * Length + 2], 0x5A);
  }

  // A 16-bit format into 8-bit output keeps the low byte of each character.
  char Narrow[32];
  // U+0141 keeps only its low byte 0x41 ('A') in 8-bit output, and the LF still expands. "7", "A",
  // CR, LF and "x" make 5 characters.
  EXPECT_EQ(Expand(Narrow, sizeof(Narrow), FORMAT_WIDE_FORMAT, u"%d\u0141\n%a", {7, Ptr("x")}), 5u);
  EXPECT_EQ(std::string(Narrow), "7A\r\nx");

  // Wide output cut to the buffer: bufferSize counts characters, not bytes.
  UINT8 Small[16];
  std::memset(Small, 0x5A, sizeof(Small));
  // Size 4 counts characters: three 16-bit characters plus a 16-bit terminator fill 8 bytes, and
  // the ninth byte stays 0x5A.
  EXPECT_EQ(Expand(Small, 4, FORMAT_WIDE_OUTPUT, "abcdef", {}), 3u);
  EXPECT_EQ(std::memcmp(Small, "a\0b\0c\0\0\0\x5A", 9), 0);
}

// In count-only mode nothing is written, even when a buffer is given, and the result is the full
// expanded length rather than a cut one. The "buffer of one character" case still returns 0, just
// as a size-1 call does without the flag.
TEST(FormatEngine, CountOnly) {
  struct Case {
    const char *Name;
    bool WithBuffer;
    UINTN BufferSize;
    UINTN Flags;
    const char *Format;
    Slots Args;
    UINTN Count;
  };
  // Worked cases. "%5d|%a\n" counts 5+1+3 plus 2 for the LF that becomes CR LF. "%20d%g" counts
  // 20+36 = 56 despite a size of 4. "%2.5d" of 7 pads to precision 5 ("00007"), and the smaller
  // width 2 adds nothing.
  const Case kCases[] = {
      {"no buffer", false, 0, 0, "%5d|%a\n", {42, Ptr("abc")}, 5 + 1 + 3 + 2},
      {"buffer given", true, 512, 0, "%5d|%a\n", {42, Ptr("abc")}, 11},
      {"not cut at the buffer size", true, 4, 0, "%20d%g", {1, Ptr(&kGuid)}, 56},
      {"buffer of one character", true, 1, 0, "%20d", {1}, 0},
      {"size 0 counts as no buffer", true, 0, 0, "%20d", {1}, 20},
      {"wide output counts characters", false, 0, FORMAT_WIDE_OUTPUT, "%,d", {1234567}, 9},
      {"string without padding", false, 0, 0, "%a", {Ptr("0123456789")}, 10},
      {"negative padding adds nothing", false, 0, 0, "%2.5d", {7}, 5},
  };
  for (const Case &Each : kCases) {
    char Buffer[8];
    std::memset(Buffer, 'Z', sizeof(Buffer));
    UINTN Count = Expand(Each.WithBuffer ? Buffer : nullptr, Each.BufferSize, Each.Flags | FORMAT_COUNT_ONLY,
                         Each.Format, Each.Args);
    EXPECT_EQ(Count, Each.Count) << Each.Name;
    // The buffer stays all 'Z', so count-only writes not even a terminator.
    EXPECT_EQ(std::string(Buffer, sizeof(Buffer)), std::string(sizeof(Buffer), 'Z')) << Each.Name;
  }
}

// Widths and precisions of 2^60 must cost no time: counted arithmetically,
// and filled only up to the end of the buffer.
TEST(FormatEngine, HugeWidthIsCountedNotLooped) {
  // With 2^60 as width or precision, a loop that wrote or counted one character at a time would
  // never finish in test time, so each case also guards against such a loop.
  const UINT64 Huge = 1ULL << 60;
  struct Case {
    const char *Format;
    Slots Args;
    UINT64 Count;
    const char *Written;
  };
  // Each Count is Huge for the single padded item, plus 1 for the trailing '|', and twice Huge for
  // two padded %c items. Each Written string is the first 15 characters of that output: leading
  // blanks, "42" then blanks when left-justified, or zeros for the zero flag or a numeric
  // precision.
  const Case kCases[] = {
      {"%*d", {Huge, 42}, Huge, "               "},
      {"%-*d|", {Huge, 42}, Huge + 1, "42             "},
      {"%0*d", {Huge, 42}, Huge, "000000000000000"},
      {"%.*d", {Huge, 42}, Huge, "000000000000000"},
      {"%*a", {Huge, Ptr("ab")}, Huge, "               "},
      {"%.*a", {Huge, Ptr("ab")}, Huge, "               "},
      {"%*c%*c", {Huge, 'x', Huge, 'y'}, 2 * Huge, "               "},
  };
  for (const Case &Each : kCases) {
    EXPECT_EQ(Expand(nullptr, 0, FORMAT_COUNT_ONLY, Each.Format, Each.Args), Each.Count) << Each.Format;
    char Buffer[16];
    // Filling stops at the end of the 16-character buffer, so the call returns 15 rather than the
    // huge count.
    UINTN Length = Expand(Buffer, sizeof(Buffer), 0, Each.Format, Each.Args);
    EXPECT_EQ(std::string(Buffer, Length), Each.Written) << Each.Format;
    UINT8 Wide[32];
    // Wide output of 16 characters also stops after 15, whatever the width.
    EXPECT_EQ(Expand(Wide, 16, FORMAT_WIDE_OUTPUT, Each.Format, Each.Args), std::strlen(Each.Written))
        << Each.Format;
  }
  // A count beyond the range of UINTN stays at the largest value.
  EXPECT_EQ(Expand(nullptr, 0, FORMAT_COUNT_ONLY, "%*d%*d%*d%*d",
                   {1ULL << 62, 1, 1ULL << 62, 1, 1ULL << 62, 1, 1ULL << 62, 1}),
            ~(UINTN)0);
  // 2^62 + (2^62 - 8) + 4 = 2^63 - 4 stays below the largest value and is returned exactly. Each
  // %*d of 1 adds exactly its width, because the single digit fits inside it.
  EXPECT_EQ(Expand(nullptr, 0, FORMAT_COUNT_ONLY, "%*d%*d%*d", {1ULL << 62, 1, (1ULL << 62) - 8, 1, 4, 1}),
            (1ULL << 63) - 4);
}

// FillCharacters writes count characters of the given byte size from the start pointer and returns
// the position after the last one. It never goes past End, and a count of zero or less, or a start
// equal to End, writes nothing and returns the start.
TEST(FormatEngine, FillCharactersStopsAtTheEnd) {
  UINT8 Buffer[12];
  std::memset(Buffer, 0x5A, sizeof(Buffer));
  UINT8 *End = Buffer + 8;
  EXPECT_EQ(FillCharacters(Buffer, End, (INTN)1 << 60, '-', 1), End);
  EXPECT_EQ(std::memcmp(Buffer, "--------\x5A", 9), 0);
  EXPECT_EQ(FillCharacters(Buffer + 2, End, 3, '+', 1), Buffer + 5);
  EXPECT_EQ(std::memcmp(Buffer, "--+++---\x5A", 9), 0);
  EXPECT_EQ(FillCharacters(Buffer, End, 0, '!', 1), Buffer);
  EXPECT_EQ(FillCharacters(Buffer, End, -5, '!', 1), Buffer);
  EXPECT_EQ(FillCharacters(End, End, 5, '!', 1), End);
  EXPECT_EQ(std::memcmp(Buffer, "--+++---\x5A", 9), 0);

  std::memset(Buffer, 0x5A, sizeof(Buffer));
  // With a character size of 2, each 0x263A is stored low byte first, and the fill still stops
  // exactly at End.
  EXPECT_EQ(FillCharacters(Buffer, End, (INTN)1 << 60, 0x263A, 2), End);
  EXPECT_EQ(std::memcmp(Buffer, "\x3A\x26\x3A\x26\x3A\x26\x3A\x26\x5A", 9), 0);
}

// The debug print core hands its own argument list to the engine, every
// argument one 64-bit slot.
std::string ExpandList(const CHAR8 *Format, ...) {
  // The arguments are read through the compiler's own va_list builtins and handed to
  // FormatToBufferAscii, which takes each argument as one 64-bit slot. That is why callers below
  // cast every argument to UINT64, pointers by way of UINTN.
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  CHAR8 Buffer[64];
  UINTN Length = FormatToBufferAscii(Buffer, sizeof(Buffer), Format, Args);
  __builtin_va_end(Args);
  return std::string(Buffer, Length);
}

TEST(FormatEngine, AsciiEntryReadsSixtyFourBitSlots) {
  // %p of a value that fits in 32 bits prints only its significant digits ("FEE00000"), because no
  // width is given. %c takes its character from a full 64-bit slot.
  EXPECT_EQ(ExpandList("%a: %r, %lX at %p%c", (UINT64)(UINTN) "S3", EFI_NOT_FOUND, 0x1122334455667788ULL,
                       (UINT64)0xFEE00000ULL, (UINT64)'!'),
            "S3: Not Found, 1122334455667788 at FEE00000!");
  // More arguments than fit in registers, so some come from the stack.
  EXPECT_EQ(ExpandList("%d%d%d%d%d%d%d%d%d%d", 0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 5ULL, 6ULL, 7ULL, 8ULL,
                       0x100000009ULL),
            "0123456789");
}

} // namespace
