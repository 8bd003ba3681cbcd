// Differential tests of the format engine: against the C library's snprintf
// on the numeric conversions both understand (d, u and X, 32-bit and 64-bit,
// with the flags -, +, blank and 0, widths and precisions), and between the
// engine's own short and general paths over every conversion. Cases come from
// a PRNG with a fixed seed, so every run checks the same formats.
//
// Where the engine's grammar deliberately differs from C, the generator keeps
// to what must agree or maps the difference explicitly:
// - X implies the zero flag. A right-justified X with a width and no precision
//   therefore pads with zeros: the C format gets an explicit 0 flag.
// - x prints upper-case digits: only X is compared.
// - The engine puts a + or blank prefix on hexadecimal numbers and a blank on
//   u; C ignores those flags there. They are generated for d only (and + for
//   u, which both ignore).
// - A lone "." leaves the engine's precision at 1 (C makes it 0): a precision
//   is always written with digits.
// - A width is never written as a bare 0, which C would read as a flag.
// The 0 flag with a precision, u dropping +, a zero value with precision 0
// and a negative value with zero flag and width are not differences: C and
// the engine agree on them, so they are generated freely.
#include "dxe/debug/Format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

struct Conversion {
  char Letter;
  bool Long;
};

const Conversion kConversions[] = {{'d', false}, {'d', true},  {'u', false},
                                   {'u', true},  {'X', false}, {'X', true}};

// Values that find boundary faults more often than uniform ones: edges of the
// 32-bit and 64-bit ranges, powers of ten and sixteen and their neighbours,
// and numbers of every bit length.
UINT64 PickValue(std::mt19937_64 &Random) {
  static const UINT64 kEdges[] = {0,
                                  1,
                                  9,
                                  10,
                                  99,
                                  100,
                                  999,
                                  1000,
                                  0x7FFFFFFFULL,
                                  0x80000000ULL,
                                  0xFFFFFFFFULL,
                                  0x100000000ULL,
                                  0x7FFFFFFFFFFFFFFFULL,
                                  0x8000000000000000ULL,
                                  0xFFFFFFFFFFFFFFFFULL,
                                  10000000000000000000ULL,
                                  9999999999999999999ULL};
  switch (Random() % 4) {
  case 0:
    return kEdges[Random() % (sizeof(kEdges) / sizeof(kEdges[0]))] + (Random() % 3) - 1;
  case 1: {
    UINT64 Power = 1;
    UINT64 Base = (Random() % 2) ? 10 : 16;
    for (UINT64 Step = Random() % 20; Step != 0 && Power <= ~0ULL / Base; Step--) {
      Power *= Base;
    }
    return Power + (Random() % 3) - 1;
  }
  case 2:
    return Random() >> (Random() % 64);
  default:
    return Random();
  }
}

struct Case {
  std::string EngineFormat;
  std::string CFormat;
  UINT64 EngineArgs[3];
  long long CArgs[3];
};

// One item: the engine's spelling, C's spelling (always with ll, the C value
// converted to what the engine reads from its slot).
void AddItem(std::mt19937_64 &Random, Case &Out, int Index) {
  const Conversion &Conv = kConversions[Random() % 6];
  std::string Flags;
  bool Left = false;
  bool Zero = false;
  // Each flag appears with some probability; order shuffled by appending in
  // a random sequence.
  const char kFlagOrder[4] = {'-', '+', ' ', '0'};
  int Start = (int)(Random() % 4);
  for (int Step = 0; Step < 4; Step++) {
    char Flag = kFlagOrder[(Start + Step) % 4];
    if (Random() % 3 != 0) {
      continue;
    }
    if (Flag == ' ' && Conv.Letter != 'd') {
      continue;
    }
    if (Flag == '+' && Conv.Letter == 'X') {
      continue;
    }
    Left |= Flag == '-';
    Zero |= Flag == '0';
    Flags.push_back(Flag);
  }
  std::string Width;
  if (Random() % 3 != 0) {
    Width = std::to_string(1 + Random() % 30);
  }
  std::string Precision;
  if (Random() % 3 == 0) {
    Precision = "." + std::to_string(Random() % 25);
  }

  std::string CFlags = Flags;
  if (Conv.Letter == 'X' && !Width.empty() && !Left && Precision.empty() && !Zero) {
    CFlags.push_back('0');
  }
  Out.EngineFormat += "%" + Flags + Width + Precision + (Conv.Long ? "l" : "") + Conv.Letter;
  Out.CFormat += "%" + CFlags + Width + Precision + "ll" + Conv.Letter;

  UINT64 Value = PickValue(Random);
  Out.EngineArgs[Index] = Value;
  if (Conv.Long) {
    Out.CArgs[Index] = (long long)Value;
  } else if (Conv.Letter == 'd') {
    Out.CArgs[Index] = (long long)(INT32)(UINT32)Value;
  } else {
    Out.CArgs[Index] = (long long)(UINT32)Value;
  }
}

Case MakeCase(std::mt19937_64 &Random) {
  static const char *const kLiterals[] = {"", "[", "] ", "x=", "\t", " | "};
  Case Out = {};
  int Items = 1 + (int)(Random() % 3);
  for (int Index = 0; Index < Items; Index++) {
    std::string Literal = kLiterals[Random() % 6];
    Out.EngineFormat += Literal;
    Out.CFormat += Literal;
    AddItem(Random, Out, Index);
  }
  return Out;
}

TEST(FormatEngineDifferential, NumbersAgreeWithSnprintf) {
  std::mt19937_64 Random(0x5EEDF0E7ULL);
  const int kCases = 20000;
  for (int Iteration = 0; Iteration < kCases; Iteration++) {
    Case Each = MakeCase(Random);
    char Expected[512];
    int ExpectedLength = std::snprintf(Expected, sizeof(Expected), Each.CFormat.c_str(), Each.CArgs[0],
                                       Each.CArgs[1], Each.CArgs[2]);
    ASSERT_GT(ExpectedLength, 0);
    ASSERT_LT(ExpectedLength, (int)sizeof(Expected));

    char Actual[512];
    UINTN Length = FormatToBufferVarArgs(Actual, sizeof(Actual), 0, Each.EngineFormat.c_str(),
                                         Each.EngineArgs[0], Each.EngineArgs[1], Each.EngineArgs[2]);
    ASSERT_EQ(std::string(Actual, Length), std::string(Expected))
        << "engine \"" << Each.EngineFormat << "\" C \"" << Each.CFormat << "\" args " << Each.EngineArgs[0]
        << " " << Each.EngineArgs[1] << " " << Each.EngineArgs[2];

    // Count-only mode gives the length snprintf reports.
    ASSERT_EQ(FormatToBufferVarArgs(nullptr, 0, FORMAT_COUNT_ONLY, Each.EngineFormat.c_str(),
                                    Each.EngineArgs[0], Each.EngineArgs[1], Each.EngineArgs[2]),
              (UINTN)ExpectedLength)
        << Each.EngineFormat;

    // A buffer too small cuts both the same way.
    size_t Small = 1 + Random() % (size_t)(ExpectedLength + 1);
    char ExpectedCut[512];
    char ActualCut[512];
    std::memset(ActualCut, 'Z', sizeof(ActualCut));
    std::snprintf(ExpectedCut, Small, Each.CFormat.c_str(), Each.CArgs[0], Each.CArgs[1], Each.CArgs[2]);
    UINTN CutLength = FormatToBufferVarArgs(ActualCut, Small, 0, Each.EngineFormat.c_str(),
                                            Each.EngineArgs[0], Each.EngineArgs[1], Each.EngineArgs[2]);
    ASSERT_EQ(CutLength, std::strlen(ExpectedCut)) << Each.EngineFormat << " size " << Small;
    ASSERT_EQ(std::memcmp(ActualCut, ExpectedCut, CutLength + 1), 0)
        << Each.EngineFormat << " size " << Small;
    ASSERT_EQ(ActualCut[Small], 'Z');
  }
}

// The engine has a short path for the commonest items of an 8-bit format and
// a general one for everything else (every item of a 16-bit format), and
// writes 8-bit output, 16-bit output, a nearly full buffer and count-only mode
// each its own way. Over random formats of every conversion, all of them must
// tell the same text: 16-bit output holds the 8-bit text in its low bytes, a
// 16-bit format gives the same text, count-only mode its length, and a small
// buffer its beginning.
struct RandomFormat {
  std::string Format;
  UINT64 Args[12];
  int ArgCount;
};

RandomFormat MakeRandomFormat(std::mt19937_64 &Random) {
  static const char *const kStrings[] = {"", "a", "text", "HeapRegistry", "with blank"};
  static const char16_t *const kWideStrings[] = {u"", u"w", u"wide", u"S3 table"};
  static const EFI_GUID kGuid = {
      0x6B588D7C, 0xC72E, 0x4A78, {0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7}};
  static const EFI_TIME kTime = {2026, 12, 13, 23, 59, 30, 0, 0, 0, 0, 0};
  static const char kConversions[] = "duxXpacsSgrt%q";
  RandomFormat Out = {};
  auto AddArg = [&](UINT64 Value) {
    if (Out.ArgCount < 12) {
      Out.Args[Out.ArgCount++] = Value;
    }
  };
  int Pieces = 1 + (int)(Random() % 5);
  for (int Piece = 0; Piece < Pieces && Out.ArgCount < 9; Piece++) {
    switch (Random() % 4) {
    case 0:
      Out.Format += "ab:";
      break;
    case 1:
      Out.Format += (Random() % 2) ? "\n" : "\r";
      break;
    default: {
      Out.Format += '%';
      for (int Flag = 0; Flag < 2; Flag++) {
        if (Random() % 3 == 0) {
          Out.Format += "-+ ,0"[Random() % 5];
        }
      }
      if (Random() % 3 == 0) {
        if (Random() % 4 == 0) {
          Out.Format += '*';
          AddArg(Random() % 30);
        } else {
          Out.Format += std::to_string(Random() % 30);
        }
      }
      if (Random() % 4 == 0) {
        Out.Format += '.';
        if (Random() % 4 == 0) {
          Out.Format += '*';
          AddArg(Random() % 30);
        } else {
          Out.Format += std::to_string(Random() % 30);
        }
      }
      if (Random() % 3 == 0) {
        Out.Format += 'l';
      }
      char Conversion = kConversions[Random() % (sizeof(kConversions) - 1)];
      Out.Format += Conversion;
      bool Null = Random() % 8 == 0;
      switch (Conversion) {
      case 'a':
        AddArg(Null ? 0 : (UINT64)(UINTN)kStrings[Random() % 5]);
        break;
      case 's':
      case 'S':
        AddArg(Null ? 0 : (UINT64)(UINTN)kWideStrings[Random() % 4]);
        break;
      case 'g':
        AddArg(Null ? 0 : (UINT64)(UINTN)&kGuid);
        break;
      case 't':
        AddArg(Null ? 0 : (UINT64)(UINTN)&kTime);
        break;
      case 'r':
        AddArg((Random() % 2 ? 0x8000000000000000ULL : 0) | (Random() % 40));
        break;
      case 'c':
        AddArg(Random() % 0x180);
        break;
      case '%':
      case 'q':
        break;
      default:
        AddArg(Random() >> (Random() % 64));
        break;
      }
    }
    }
  }
  return Out;
}

UINTN ExpandRandom(void *Buffer, UINTN BufferSize, UINTN Flags, const void *Format,
                   const RandomFormat &Each) {
  const UINT64 *A = Each.Args;
  return FormatToBufferVarArgs(Buffer, BufferSize, Flags, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6],
                               A[7], A[8], A[9], A[10], A[11]);
}

TEST(FormatEngineDifferential, ShortAndGeneralPathsAgree) {
  std::mt19937_64 Random(0xF0E7A11ULL);
  for (int Iteration = 0; Iteration < 20000; Iteration++) {
    RandomFormat Each = MakeRandomFormat(Random);
    const char *Format = Each.Format.c_str();
    char Ascii[512];
    UINTN Length = ExpandRandom(Ascii, sizeof(Ascii), 0, Format, Each);
    ASSERT_LT(Length, sizeof(Ascii) - 1) << Format;
    std::string Text(Ascii, Length);

    UINT8 Wide[2 * 512];
    ASSERT_EQ(ExpandRandom(Wide, 512, FORMAT_WIDE_OUTPUT, Format, Each), Length) << Format;
    for (UINTN Index = 0; Index < Length; Index++) {
      ASSERT_EQ((char)Wide[2 * Index], Text[Index]) << Format << " at " << Index;
    }

    std::u16string WideFormat(Each.Format.begin(), Each.Format.end());
    char FromWide[512];
    ASSERT_EQ(ExpandRandom(FromWide, sizeof(FromWide), FORMAT_WIDE_FORMAT, WideFormat.c_str(), Each), Length)
        << Format;
    ASSERT_EQ(std::string(FromWide, Length), Text) << Format;

    ASSERT_EQ(ExpandRandom(nullptr, 0, FORMAT_COUNT_ONLY, Format, Each), Length) << Format;

    UINTN Small = 1 + Random() % (Length + 2);
    char Cut[512];
    std::memset(Cut, 'Z', sizeof(Cut));
    UINTN CutLength = ExpandRandom(Cut, Small, 0, Format, Each);
    ASSERT_EQ(CutLength, Small - 1 < Length ? Small - 1 : Length) << Format << " size " << Small;
    ASSERT_EQ(std::string(Cut, CutLength), Text.substr(0, CutLength)) << Format << " size " << Small;
    ASSERT_EQ(Cut[CutLength], 0);
    ASSERT_EQ(Cut[Small], 'Z');
  }
}

} // namespace
