// The format engine behind DebugPrint: expands a format string and a list of
// 64-bit argument slots into an 8-bit or 16-bit character buffer. It is the
// hottest code of the driver, so it allocates nothing, copies runs of plain
// text eight characters at a time, writes numbers straight into the output,
// takes the commonest items (%d %x %08X %a %r ...) by a short path, and never
// spends time on padding that cannot be written: a width of 2^60 costs no more
// than one of 10 (the count is added arithmetically and filling stops at the
// end of the buffer).
#include "dxe/debug/Format.h"

namespace {

constexpr CHAR8 kDigitTable[] = "0123456789ABCDEF";

// Two decimal digits per step halves the divisions of a decimal conversion.
constexpr CHAR8 kDigitPairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";

constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
// The GUID and status texts follow "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// and "%08X"; as their digit counts never vary they are rendered directly
// (RenderGuid, RenderHex). Times can outgrow their widths and go through the
// engine itself.
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kCrLf[] = "\r\n";
constexpr CHAR8 kCr[] = "\r";

// Texts of the status codes: entries 0-5 are the warnings 0-5, entry 5 + k is
// the error whose low 63 bits hold k (k = 1 to 33).
struct KnownText {
  const CHAR8 *Text;
  UINTN Length;
};

#define KNOWN_TEXT(Literal)                                                                                  \
  { Literal, sizeof(Literal) - 1 }

constexpr KnownText kStatusTexts[39] = {
    KNOWN_TEXT("Success"),
    KNOWN_TEXT("Warning Unknown Glyph"),
    KNOWN_TEXT("Warning Delete Failure"),
    KNOWN_TEXT("Warning Write Failure"),
    KNOWN_TEXT("Warning Buffer Too Small"),
    KNOWN_TEXT("Warning Stale Data"),
    KNOWN_TEXT("Load Error"),
    KNOWN_TEXT("Invalid Parameter"),
    KNOWN_TEXT("Unsupported"),
    KNOWN_TEXT("Bad Buffer Size"),
    KNOWN_TEXT("Buffer Too Small"),
    KNOWN_TEXT("Not Ready"),
    KNOWN_TEXT("Device Error"),
    KNOWN_TEXT("Write Protected"),
    KNOWN_TEXT("Out of Resources"),
    KNOWN_TEXT("Volume Corrupt"),
    KNOWN_TEXT("Volume Full"),
    KNOWN_TEXT("No Media"),
    KNOWN_TEXT("Media changed"),
    KNOWN_TEXT("Not Found"),
    KNOWN_TEXT("Access Denied"),
    KNOWN_TEXT("No Response"),
    KNOWN_TEXT("No mapping"),
    KNOWN_TEXT("Time out"),
    KNOWN_TEXT("Not started"),
    KNOWN_TEXT("Already started"),
    KNOWN_TEXT("Aborted"),
    KNOWN_TEXT("ICMP Error"),
    KNOWN_TEXT("TFTP Error"),
    KNOWN_TEXT("Protocol Error"),
    KNOWN_TEXT("Incompatible Version"),
    KNOWN_TEXT("Security Violation"),
    KNOWN_TEXT("CRC Error"),
    KNOWN_TEXT("End of Media"),
    KNOWN_TEXT("Reserved (29)"),
    KNOWN_TEXT("Reserved (30)"),
    KNOWN_TEXT("End of File"),
    KNOWN_TEXT("Invalid Language"),
    KNOWN_TEXT("Compromised Data"),
};

#undef KNOWN_TEXT

constexpr UINT64 kStatusErrorBit = 0x8000000000000000ULL;

// The text of a status code, or NULL when it has none.
inline const KnownText *StatusText(UINT64 Status) {
  UINT64 Code = Status & ~kStatusErrorBit;
  if ((Status & kStatusErrorBit) == 0) {
    return Code <= 5 ? &kStatusTexts[Code] : NULL;
  }
  return (Code >= 1 && Code <= 33) ? &kStatusTexts[5 + Code] : NULL;
}

// Size of the local buffer of a nested expansion (GUID, time, status).
constexpr UINTN kNestedBufferSize = 38;

// Item flags. The first six are set directly by a character of the item.
constexpr UINTN kLeftJustify = 0x1;
constexpr UINTN kSignFlag = 0x2;
constexpr UINTN kBlankFlag = 0x4;
constexpr UINTN kCommaFlag = 0x8;
constexpr UINTN kLongFlag = 0x10;
constexpr UINTN kPrecisionGiven = 0x20;
constexpr UINTN kZeroFlag = 0x40;
constexpr UINTN kWidthGiven = 0x80;

// What each character means inside an item: 0 ends the item (it is the
// conversion), a value below kItemStar is the flag it sets, kItemStar takes
// an argument, kItemDigit starts a number. One lookup per character.
constexpr UINT8 kItemStar = 0x40;
constexpr UINT8 kItemDigit = 0x41;

struct ItemCharacterTable {
  UINT8 Kind[128];
};

constexpr ItemCharacterTable MakeItemCharacterTable() {
  ItemCharacterTable Table = {};
  Table.Kind[(UINT8)'-'] = kLeftJustify;
  Table.Kind[(UINT8)'+'] = kSignFlag;
  Table.Kind[(UINT8)' '] = kBlankFlag;
  Table.Kind[(UINT8)','] = kCommaFlag;
  Table.Kind[(UINT8)'l'] = kLongFlag;
  Table.Kind[(UINT8)'L'] = kLongFlag;
  Table.Kind[(UINT8)'.'] = kPrecisionGiven;
  Table.Kind[(UINT8)'*'] = kItemStar;
  for (int Digit = '0'; Digit <= '9'; Digit++) {
    Table.Kind[Digit] = kItemDigit;
  }
  return Table;
}

constexpr ItemCharacterTable kItemTable = MakeItemCharacterTable();
constexpr const UINT8 *kItemCharacters = kItemTable.Kind;

constexpr UINTN kMaxUintn = ~(UINTN)0;

// Longest text of an item of the short path (EmitPlainItem): a sign and
// twenty digits.
constexpr UINTN kLongestNumber = 21;

// A count that reaches this value (half the range of UINTN) stops growing by
// padding, so the character increments that follow can never wrap it round;
// count-only mode reports it as the largest UINTN: "too large to count".
constexpr UINTN kCountCeiling = kMaxUintn / 2 + 1;

// What a variable-argument list parameter is inside the callee: the list
// itself where it is a pointer (Microsoft x64, IA-32), a pointer to the
// caller's list record where it is a one-element array (System V x86-64).
template <typename T> struct DecayType { using Type = T; };
template <typename T, UINTN N> struct DecayType<T[N]> { using Type = T *; };
using VaListParameter = DecayType<__builtin_va_list>::Type;

// Where the arguments come from: a variable-argument list, or an array of
// slots for the nested expansions. Without either every argument reads as 0,
// so a missing list cannot crash the engine.
struct ArgumentSource {
  VaListParameter List;
  const UINT64 *Slots;
  bool HasList;

  UINT64 Next() {
    if (HasList) {
      return __builtin_va_arg(List, UINT64);
    }
    if (Slots != NULL) {
      return *Slots++;
    }
    return 0;
  }
};

// Copies Count bytes in words, never touching a byte outside either range:
// the last word of a copy overlaps the one before instead of running past.
inline void CopyBytes(UINT8 *Destination, const UINT8 *Source, UINTN Count) {
  if (Count >= 8) {
    UINTN Index = 0;
    for (; Index + 8 < Count; Index += 8) {
      __builtin_memcpy(Destination + Index, Source + Index, 8);
    }
    __builtin_memcpy(Destination + Count - 8, Source + Count - 8, 8);
  } else if (Count >= 4) {
    __builtin_memcpy(Destination, Source, 4);
    __builtin_memcpy(Destination + Count - 4, Source + Count - 4, 4);
  } else if (Count >= 2) {
    __builtin_memcpy(Destination, Source, 2);
    __builtin_memcpy(Destination + Count - 2, Source + Count - 2, 2);
  } else if (Count == 1) {
    Destination[0] = Source[0];
  }
}

// Writes Count copies of Character in words, never past Count.
inline void FillBytes(UINT8 *Destination, UINT8 Character, UINTN Count) {
  UINT64 Word = 0x0101010101010101ULL * Character;
  if (Count >= 8) {
    UINTN Index = 0;
    for (; Index + 8 < Count; Index += 8) {
      __builtin_memcpy(Destination + Index, &Word, 8);
    }
    __builtin_memcpy(Destination + Count - 8, &Word, 8);
  } else if (Count >= 4) {
    __builtin_memcpy(Destination, &Word, 4);
    __builtin_memcpy(Destination + Count - 4, &Word, 4);
  } else if (Count >= 2) {
    __builtin_memcpy(Destination, &Word, 2);
    __builtin_memcpy(Destination + Count - 2, &Word, 2);
  } else if (Count == 1) {
    Destination[0] = Character;
  }
}

template <UINTN Size> inline void StoreCharacter(UINT8 *Buffer, UINTN Index, UINT16 Character) {
  if (Size == 1) {
    Buffer[Index] = (UINT8)Character;
  } else {
    Buffer[2 * Index] = (UINT8)Character;
    Buffer[2 * Index + 1] = (UINT8)(Character >> 8);
  }
}

// Output of one expansion. Offset counts every character the expansion emits;
// only those below Limit (bufferSize - 1, or 0 in count-only mode) are stored.
// So count-only mode and a full buffer share one path, and the written length
// is min(Offset, Limit). (Loops copy Buffer into a local first: stores of
// characters could otherwise alias the record and force a reload per store.)
template <UINTN Size> struct Writer {
  UINT8 *Buffer;
  UINTN Limit;
  UINTN Offset;

  void Store(UINTN Index, UINT16 Character) { StoreCharacter<Size>(Buffer, Index, Character); }

  void Put(UINT16 Character) {
    if (Offset < Limit) {
      Store(Offset, Character);
    }
    Offset++;
  }

  UINTN Room() const { return Offset < Limit ? Limit - Offset : 0; }

  // Count characters of Character; the part beyond the buffer is only counted.
  void Fill(UINT16 Character, INTN Count) {
    if (Count <= 0) {
      return;
    }
    if (Offset < Limit) {
      FillCharacters(Buffer + Size * Offset, Buffer + Size * Limit, Count, Character, Size);
    }
    if (Offset < kCountCeiling) {
      Offset += (UINTN)Count;
      if (Offset > kCountCeiling) {
        Offset = kCountCeiling;
      }
    }
  }

  // Count 8-bit characters of Text.
  void PutText8(const CHAR8 *Text, UINTN Count) {
    UINTN Stored = Room();
    if (Stored > Count) {
      Stored = Count;
    }
    if (Stored != 0) {
      UINT8 *Destination = Buffer + Size * Offset;
      if (Size == 1) {
        CopyBytes(Destination, (const UINT8 *)Text, Stored);
      } else {
        for (UINTN Index = 0; Index < Stored; Index++) {
          StoreCharacter<Size>(Destination, Index, (UINT8)Text[Index]);
        }
      }
    }
    Offset += Count;
  }

  // Count 16-bit characters of Text (read byte-wise: low byte first).
  void PutText16(const UINT8 *Text, UINTN Count) {
    UINTN Stored = Room();
    if (Stored > Count) {
      Stored = Count;
    }
    if (Stored != 0) {
      UINT8 *Destination = Buffer + Size * Offset;
      for (UINTN Index = 0; Index < Stored; Index++) {
        StoreCharacter<Size>(Destination, Index, (UINT16)(Text[2 * Index] | (Text[2 * Index + 1] << 8)));
      }
    }
    Offset += Count;
  }
};

// Format characters that end a run of plain text: the terminator, line feed,
// carriage return and the percent sign. One shift and mask tells them apart
// from all others.
constexpr UINT64 kSpecialMask = (1ULL << 0) | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '%');

inline bool IsPlain(UINT16 Character) { return Character >= 64 || ((kSpecialMask >> Character) & 1) == 0; }

// Marks (bit 7 of the byte) the characters in Word (lowest byte first) that
// are a line feed, a carriage return or a percent sign. Each term marks the
// bytes of Word equal to one of them; a term can mark false bytes only above
// a true one, so the lowest mark is always the first special character.
inline UINT64 SpecialBytes(UINT64 Word) {
  constexpr UINT64 kOnes = 0x0101010101010101ULL;
  constexpr UINT64 kHighs = 0x8080808080808080ULL;
  UINT64 Percent = Word ^ (kOnes * '%');
  UINT64 LineFeed = Word ^ (kOnes * '\n');
  UINT64 Return = Word ^ (kOnes * '\r');
  return (((Percent - kOnes) & ~Percent) | ((LineFeed - kOnes) & ~LineFeed) | ((Return - kOnes) & ~Return)) &
         kHighs;
}

template <UINTN FormatSize> inline UINT16 ReadFormat(const UINT8 *Position) {
  if (FormatSize == 1) {
    return Position[0];
  }
  return (UINT16)(Position[0] | (Position[1] << 8));
}

// 8-bit string length, scanning at most Limit characters. Every format is
// measured before it is expanded, so the scan checks the limit once per eight
// characters.
UINTN Length8(const CHAR8 *Text, UINTN Limit) {
  UINTN Count = 0;
  while (Limit - Count >= 8) {
    for (UINTN Index = 0; Index < 8; Index++) {
      if (Text[Count + Index] == 0) {
        return Count + Index;
      }
    }
    Count += 8;
  }
  while (Count < Limit && Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// 16-bit string length (low byte first), scanning at most Limit characters.
UINTN Length16(const UINT8 *Text, UINTN Limit) {
  UINTN Count = 0;
  while (Count < Limit && (Text[2 * Count] | Text[2 * Count + 1]) != 0) {
    Count++;
  }
  return Count;
}

constexpr UINT64 kPowersOfTen[20] = {1ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// Number of digits of Value in radix 16 or 10 (at least one). Counting first
// lets a number be written straight into the output, with no copy.
inline UINTN CountDigits(UINT64 Value, bool Hex) {
  UINTN Bits = 64 - (UINTN)__builtin_clzll(Value | 1);
  if (Hex) {
    return (Bits + 3) / 4;
  }
  // log10(2) is about 1233 / 4096: Estimate is the digit count or one less.
  // (Value | 1 makes 0 count as the one digit it prints; no power of ten
  // above 1 is odd, so the comparison is otherwise unchanged.)
  UINTN Estimate = (Bits * 1233) >> 12;
  return Estimate + ((Value | 1) >= kPowersOfTen[Estimate] ? 1 : 0);
}

// Writes the digits of Value (radix 16 or 10) backwards, ending at End.
inline void WriteDigits(UINT8 *End, UINT64 Value, bool Hex) {
  if (Hex) {
    do {
      *--End = (UINT8)kDigitTable[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
    return;
  }
  while (Value >= 100) {
    UINTN Pair = (UINTN)(Value % 100) * 2;
    Value /= 100;
    End -= 2;
    __builtin_memcpy(End, kDigitPairs + Pair, 2);
  }
  if (Value >= 10) {
    __builtin_memcpy(End - 2, kDigitPairs + (UINTN)Value * 2, 2);
  } else {
    End[-1] = (UINT8)kDigitTable[Value];
  }
}

// One parsed item: flags, width, precision and its conversion character.
// A line break inside an item arrives as '\n' (carriage return and line feed)
// or '\r' (carriage return alone), already paired up with its neighbour.
// (Fields are full words: the item is stored by the parser and loaded by the
// converter right after, and a load wider than its store stalls.)
struct Item {
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  UINTN Conversion;
};

template <UINTN OutSize, UINTN FormatSize> struct Engine {
  static UINTN Expand(Writer<OutSize> &Out, const UINT8 *Format, UINTN FormatLength,
                      ArgumentSource &Arguments, bool CountOnly);
};

// Parses the item that starts after a percent sign at Position. Returns the
// position of the next format character to process.
template <UINTN FormatSize>
__attribute__((always_inline)) inline const UINT8 *ParseItem(const UINT8 *Position, ArgumentSource &Arguments,
                                                             Item &Out) {
  UINTN Flags = 0;
  UINTN Width = 0;
  UINTN Precision = 1;
  UINT16 Character;
  for (;; Position += FormatSize) {
    Character = ReadFormat<FormatSize>(Position);
    UINT8 Kind = Character < 128 ? kItemCharacters[Character] : 0;
    if (Kind == 0) {
      break;
    }
    if (Kind < kItemStar) {
      Flags |= Kind;
    } else if (Kind == kItemStar) {
      UINT64 Value = Arguments.Next();
      if ((Flags & kPrecisionGiven) != 0) {
        Precision = (UINTN)Value;
      } else {
        Width = (UINTN)Value;
        Flags |= kWidthGiven;
      }
    } else {
      if (Character == '0' && (Flags & kPrecisionGiven) == 0) {
        Flags |= kZeroFlag;
      }
      UINTN Value = 0;
      do {
        Value = Value * 10 + (UINTN)(Character - '0');
        Position += FormatSize;
        Character = ReadFormat<FormatSize>(Position);
      } while (Character >= '0' && Character <= '9');
      if ((Flags & kPrecisionGiven) != 0) {
        Precision = Value;
      } else {
        Width = Value;
        Flags |= kWidthGiven;
      }
      Position -= FormatSize; // the loop step lands on the character after the number
    }
  }

  if (Character == 0) {
    // The format ends inside the item: it prints only the blanks its width
    // asks for, and the main loop stops on the terminator.
    Precision = 0;
  } else {
    Position += FormatSize;
    if (Character == '\n') {
      if (ReadFormat<FormatSize>(Position) == '\r') {
        Position += FormatSize;
      }
    } else if (Character == '\r') {
      if (ReadFormat<FormatSize>(Position) == '\n') {
        Character = '\n';
        Position += FormatSize;
      }
    }
  }
  Out.Flags = Flags;
  Out.Width = Width;
  Out.Precision = Precision;
  Out.Conversion = Character;
  return Position;
}

// Runs the engine over an array of slots into a local 8-bit buffer; used for
// GUIDs, times and status codes. Returns the length of the text.
UINTN FormatSlots(CHAR8 *Buffer, const CHAR8 *Format, const UINT64 *Slots) {
  Writer<1> Out = {(UINT8 *)Buffer, kNestedBufferSize - 1, 0};
  ArgumentSource Arguments = {};
  Arguments.Slots = Slots;
  Engine<1, 1>::Expand(Out, (const UINT8 *)Format, Length8(Format, kMaxUintn), Arguments, false);
  UINTN Length = Out.Offset < Out.Limit ? Out.Offset : Out.Limit;
  Buffer[Length] = 0;
  return Length;
}

// Writes the low Count hexadecimal digits of Value (upper case) at Text, most
// significant first; returns the position after them.
inline CHAR8 *RenderHex(CHAR8 *Text, UINT64 Value, UINTN Count) {
  for (UINTN Index = Count; Index != 0; Index--) {
    Text[Index - 1] = kDigitTable[Value & 0xF];
    Value >>= 4;
  }
  return Text + Count;
}

// The text of the GUID format above for Guid. Each field has exactly as many digits as
// its width in that format, so the text is built directly: 36 characters.
void RenderGuid(const EFI_GUID *Guid, CHAR8 *Text) {
  Text = RenderHex(Text, Guid->Data1, 8);
  *Text++ = '-';
  Text = RenderHex(Text, Guid->Data2, 4);
  *Text++ = '-';
  Text = RenderHex(Text, Guid->Data3, 4);
  *Text++ = '-';
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      *Text++ = '-';
    }
    Text = RenderHex(Text, Guid->Data4[Index], 2);
  }
  *Text = 0;
}

// Pads a non-numeric item of Count characters (already cut to the precision)
// around its text. Returns the blanks to put after the text.
template <UINTN OutSize> INTN PadText(Writer<OutSize> &Out, const Item &Field, UINTN Precision, UINTN Count) {
  if (Precision < Count) {
    Precision = Count;
  }
  INTN Trailing = 0;
  if ((Field.Flags & kWidthGiven) != 0) {
    if ((Field.Flags & kLeftJustify) == 0) {
      Out.Fill(' ', (INTN)(Field.Width - Precision));
    } else {
      Trailing = (INTN)(Field.Width - Precision);
    }
  }
  Out.Fill(' ', (INTN)(Precision - Count));
  return Trailing;
}

template <UINTN OutSize>
void EmitText8(Writer<OutSize> &Out, const Item &Field, UINTN Precision, const CHAR8 *Text) {
  if ((Field.Flags & (kWidthGiven | kPrecisionGiven)) == 0 &&
      (Precision == 0 || (Precision == 1 && *Text != 0))) {
    // No padding is possible: copy straight. When writing, stop at the buffer
    // end (the expansion ends there anyway); when only counting, count all.
    if (Out.Limit == 0) {
      Out.Offset += Length8(Text, kMaxUintn);
      return;
    }
    UINT8 *Buffer = Out.Buffer;
    UINTN Offset = Out.Offset;
    UINTN Limit = Out.Limit;
    while (*Text != 0 && Offset < Limit) {
      StoreCharacter<OutSize>(Buffer, Offset++, (UINT8)*Text++);
    }
    Out.Offset = Offset;
    return;
  }
  UINTN Count = Length8(Text, (Field.Flags & kPrecisionGiven) != 0 ? Precision : kMaxUintn);
  INTN Trailing = PadText(Out, Field, Precision, Count);
  Out.PutText8(Text, Count);
  Out.Fill(' ', Trailing);
}

// As EmitText8 for a constant text whose length is known: copied in words.
template <UINTN OutSize>
void EmitKnownText8(Writer<OutSize> &Out, const Item &Field, UINTN Precision, const CHAR8 *Text,
                    UINTN Length) {
  UINTN Count = Length;
  if ((Field.Flags & kPrecisionGiven) != 0 && Count > Precision) {
    Count = Precision;
  }
  INTN Trailing = 0;
  if ((Field.Flags & kWidthGiven) != 0 || Precision > Count) {
    Trailing = PadText(Out, Field, Precision, Count);
  }
  Out.PutText8(Text, Count);
  Out.Fill(' ', Trailing);
}

template <UINTN OutSize>
void EmitText16(Writer<OutSize> &Out, const Item &Field, UINTN Precision, const UINT8 *Text) {
  UINTN Count = Length16(Text, (Field.Flags & kPrecisionGiven) != 0 ? Precision : kMaxUintn);
  INTN Trailing = PadText(Out, Field, Precision, Count);
  Out.PutText16(Text, Count);
  Out.Fill(' ', Trailing);
}

template <UINTN OutSize> void EmitNumber(Writer<OutSize> &Out, const Item &Field, ArgumentSource &Arguments) {
  UINTN Flags = Field.Flags;
  UINTN Precision = Field.Precision;
  UINTN Conversion = Field.Conversion;
  if (Conversion == 'u') {
    Flags &= ~kSignFlag;
  } else if (Conversion == 'p') {
    Flags &= ~(kSignFlag | kBlankFlag | kZeroFlag);
    Flags |= kLongFlag;
    Conversion = 'X';
  }
  if (Conversion == 'X') {
    Flags |= kZeroFlag;
  }

  UINT64 Value = Arguments.Next();
  if ((Flags & kLongFlag) == 0) {
    Value = (Conversion == 'd') ? (UINT64)(INT64)(INT32)(UINT32)Value : (UINT64)(UINT32)Value;
  }

  CHAR8 Prefix = 0;
  if ((Flags & kBlankFlag) != 0) {
    Prefix = ' ';
  }
  if ((Flags & kSignFlag) != 0) {
    Prefix = '+';
  }
  bool Hex = (Conversion == 'x' || Conversion == 'X');
  bool Comma = false;
  if (!Hex) {
    if ((Flags & kCommaFlag) != 0) {
      Comma = true;
      Flags &= ~kZeroFlag;
      Precision = 1;
    }
    if (Conversion == 'd' && (INT64)Value < 0) {
      Prefix = '-';
      Value = 0 - Value;
    }
  }

  UINTN DigitCount = (Value == 0 && Precision == 0) ? 0 : CountDigits(Value, Hex);
  UINTN Count = DigitCount;
  if (Comma && Count != 0) {
    Count += (Count - 1) / 3;
  }
  if (Prefix != 0) {
    Count++;
    Precision++;
  }
  if ((Flags & (kZeroFlag | kLeftJustify | kWidthGiven | kPrecisionGiven)) == (kZeroFlag | kWidthGiven)) {
    Precision = Field.Width;
  }
  if (Precision < Count) {
    Precision = Count;
  }

  if ((Flags & (kWidthGiven | kLeftJustify)) == kWidthGiven) {
    Out.Fill(' ', (INTN)(Field.Width - Precision));
  }
  // The body: prefix, precision zeros, digits; Precision characters in all.
  UINTN Zeros = Precision - Count;
  if (OutSize == 1 && !Comma && Precision != 0 && Out.Room() >= Precision) {
    // It fits: written in place.
    UINT8 *Position = Out.Buffer + Out.Offset;
    if (Prefix != 0) {
      *Position++ = (UINT8)Prefix;
    }
    FillBytes(Position, '0', Zeros);
    Position += Zeros;
    if (DigitCount != 0) {
      WriteDigits(Position + DigitCount, Value, Hex);
    }
    Out.Offset += Precision;
  } else {
    // Cut at the end of the buffer, in 16-bit output, or grouped: the digits
    // go through a local buffer.
    if (Prefix != 0) {
      Out.Put((UINT8)Prefix);
    }
    Out.Fill('0', (INTN)Zeros);
    UINT8 Digits[32];
    UINT8 *End = Digits + sizeof(Digits);
    UINT8 *Start = End - DigitCount;
    if (DigitCount != 0) {
      WriteDigits(End, Value, Hex);
    }
    for (UINTN Index = 0; Index < DigitCount; Index++) {
      UINTN Left = DigitCount - Index;
      if (Comma && Index != 0 && Left % 3 == 0) {
        Out.Put(',');
      }
      Out.Put(Start[Index]);
    }
  }
  if ((Flags & (kWidthGiven | kLeftJustify)) == (kWidthGiven | kLeftJustify)) {
    Out.Fill(' ', (INTN)(Field.Width - Precision));
  }
}

template <UINTN OutSize> void EmitItem(Writer<OutSize> &Out, const Item &Field, ArgumentSource &Arguments) {
  UINTN Precision = Field.Precision;
  CHAR8 Nested[kNestedBufferSize];
  UINT8 Single[2];
  switch (Field.Conversion) {
  case 'd':
  case 'u':
  case 'x':
  case 'X':
  case 'p':
    EmitNumber(Out, Field, Arguments);
    return;

  case 'a': {
    const CHAR8 *Text = (const CHAR8 *)(UINTN)Arguments.Next();
    if ((Field.Flags & kPrecisionGiven) == 0) {
      Precision = 0;
    }
    if (Text == NULL) {
      EmitKnownText8(Out, Field, Precision, kNullString, sizeof(kNullString) - 1);
    } else {
      EmitText8(Out, Field, Precision, Text);
    }
    return;
  }

  case 's':
  case 'S': {
    const UINT8 *Text = (const UINT8 *)(UINTN)Arguments.Next();
    if ((Field.Flags & kPrecisionGiven) == 0) {
      Precision = 0;
    }
    if (Text == NULL) {
      EmitKnownText8(Out, Field, Precision, kNullString, sizeof(kNullString) - 1);
    } else {
      EmitText16(Out, Field, Precision, Text);
    }
    return;
  }

  case 'c': {
    UINT16 Character = (UINT16)Arguments.Next();
    Single[0] = (UINT8)Character;
    Single[1] = (UINT8)(Character >> 8);
    break;
  }

  case 'g': {
    const EFI_GUID *Guid = (const EFI_GUID *)(UINTN)Arguments.Next();
    if (Guid == NULL) {
      EmitKnownText8(Out, Field, Precision, kNullGuid, sizeof(kNullGuid) - 1);
      return;
    }
    RenderGuid(Guid, Nested);
    EmitText8(Out, Field, Precision, Nested);
    return;
  }

  case 't': {
    const EFI_TIME *Time = (const EFI_TIME *)(UINTN)Arguments.Next();
    if (Time == NULL) {
      EmitKnownText8(Out, Field, Precision, kNullTime, sizeof(kNullTime) - 1);
      return;
    }
    const UINT64 Slots[5] = {Time->Month, Time->Day, Time->Year, Time->Hour, Time->Minute};
    FormatSlots(Nested, kTimeFormat, Slots);
    EmitText8(Out, Field, Precision, Nested);
    return;
  }

  case 'r': {
    UINT64 Status = Arguments.Next();
    const KnownText *Entry = StatusText(Status);
    if (Entry != NULL) {
      EmitKnownText8(Out, Field, Precision, Entry->Text, Entry->Length);
      return;
    }
    // As "%08X" of the slot: the low 32 bits as exactly eight digits.
    RenderHex(Nested, Status, 8);
    Nested[8] = 0;
    EmitText8(Out, Field, Precision, Nested);
    return;
  }

  case '\n':
    EmitKnownText8(Out, Field, Precision, kCrLf, 2);
    return;

  case '\r':
    EmitKnownText8(Out, Field, Precision, kCr, 1);
    return;

  default:
    // Any other character, the percent sign and the end of the format
    // included, stands for itself.
    Single[0] = (UINT8)Field.Conversion;
    Single[1] = (UINT8)(Field.Conversion >> 8);
    break;
  }

  // A one-character 16-bit string (empty for the character 0).
  UINTN Count = (Single[0] | Single[1]) != 0 ? 1 : 0;
  if ((Field.Flags & kPrecisionGiven) != 0 && Count > Precision) {
    Count = Precision;
  }
  INTN Trailing = PadText(Out, Field, Precision, Count);
  Out.PutText16(Single, Count);
  Out.Fill(' ', Trailing);
}

// The commonest items, written straight into 8-bit output by a short path:
// %d %u %x %X, each also with l and with a zero flag and one-digit width
// (%02X, %08lx), and %p, %a and %r with nothing between percent sign and
// letter. Called only with room for the longest of them (kLongestNumber
// characters); the texts are those of the general path. Returns FALSE, having
// consumed nothing, for any other item; else advances Position past it.
inline bool EmitPlainItem(Writer<1> &Out, const UINT8 *&Position, ArgumentSource &Arguments) {
  const UINT8 *Next = Position + 1;
  UINTN Width = 0;
  if (Next[0] == '0' && Next[1] >= '1' && Next[1] <= '9') {
    Width = (UINTN)(Next[1] - '0');
    Next += 2;
  }
  bool Long = false;
  if (*Next == 'l' || *Next == 'L') {
    Long = true;
    Next++;
  }
  UINT8 Conversion = *Next;
  UINT8 *Text = Out.Buffer + Out.Offset;
  if (Conversion == 'd' || Conversion == 'u' || Conversion == 'x' || Conversion == 'X') {
    UINT64 Value = Arguments.Next();
    if (Conversion == 'd') {
      INT64 Signed = Long ? (INT64)Value : (INT64)(INT32)(UINT32)Value;
      if (Signed < 0) {
        *Text++ = '-';
        Width = Width != 0 ? Width - 1 : 0;
      }
      Value = Signed < 0 ? 0 - (UINT64)Signed : (UINT64)Signed;
    } else if (!Long) {
      Value = (UINT32)Value;
    }
    bool Hex = Conversion != 'd' && Conversion != 'u';
    UINTN Digits = CountDigits(Value, Hex);
    if (Width > Digits) {
      FillBytes(Text, '0', Width - Digits);
      Text += Width - Digits;
    }
    WriteDigits(Text + Digits, Value, Hex);
    Text += Digits;
  } else if (Width != 0 || Long) {
    return false;
  } else if (Conversion == 'p') {
    UINT64 Value = Arguments.Next();
    UINTN Digits = CountDigits(Value, true);
    WriteDigits(Text + Digits, Value, true);
    Text += Digits;
  } else if (Conversion == 'a') {
    const CHAR8 *String = (const CHAR8 *)(UINTN)Arguments.Next();
    if (String == NULL) {
      String = kNullString;
    }
    UINT8 *End = Out.Buffer + Out.Limit;
    while (*String != 0 && Text < End) {
      *Text++ = (UINT8)*String++;
    }
  } else if (Conversion == 'r') {
    UINT64 Status = Arguments.Next();
    const KnownText *Entry = StatusText(Status);
    if (Entry != NULL) {
      UINTN Length = Entry->Length;
      UINTN Room = Out.Limit - Out.Offset;
      CopyBytes(Text, (const UINT8 *)Entry->Text, Length < Room ? Length : Room);
      Text += Length < Room ? Length : Room;
    } else {
      Text = (UINT8 *)RenderHex((CHAR8 *)Text, Status, 8);
    }
  } else {
    return false;
  }
  Out.Offset = (UINTN)(Text - Out.Buffer);
  Position = Next + 1;
  return true;
}

template <UINTN OutSize, UINTN FormatSize>
UINTN Engine<OutSize, FormatSize>::Expand(Writer<OutSize> &Out, const UINT8 *Format, UINTN FormatLength,
                                          ArgumentSource &Arguments, bool CountOnly) {
  const UINT8 *Position = Format;
  const UINT8 *FormatEnd = Format + FormatSize * FormatLength;
  for (;;) {
    UINT16 Character = ReadFormat<FormatSize>(Position);
    if (Character == 0 || (!CountOnly && Out.Offset >= Out.Limit)) {
      break;
    }
    if (Character == '%') {
      if constexpr (OutSize == 1 && FormatSize == 1) {
        if (!CountOnly && Out.Limit - Out.Offset > kLongestNumber &&
            EmitPlainItem(Out, Position, Arguments)) {
          continue;
        }
      }
      Item Field;
      Position = ParseItem<FormatSize>(Position + FormatSize, Arguments, Field);
      EmitItem(Out, Field, Arguments);
    } else if (Character == '\n') {
      Position += FormatSize;
      if (ReadFormat<FormatSize>(Position) == '\r') {
        Position += FormatSize;
      }
      Out.Put('\r');
      Out.Put('\n');
    } else if (Character == '\r') {
      Position += FormatSize;
      if (ReadFormat<FormatSize>(Position) == '\n') {
        Position += FormatSize;
        Out.Put('\r');
        Out.Put('\n');
      } else {
        Out.Put('\r');
      }
    } else if (CountOnly) {
      // A run of plain characters.
      do {
        Out.Offset++;
        Position += FormatSize;
        Character = ReadFormat<FormatSize>(Position);
      } while (IsPlain(Character));
    } else {
      // A run of plain characters, up to the end of the buffer.
      UINT8 *Buffer = Out.Buffer;
      UINTN Offset = Out.Offset;
      UINTN Room = Out.Limit - Offset;
      if (OutSize == 1 && FormatSize == 1) {
        // Eight characters at a time while they are all plain and fit. The
        // format was measured, so whole words before its end are there to read.
        bool RunEnded = false;
        while (Room >= 8 && (UINTN)(FormatEnd - Position) >= 8) {
          UINT64 Word;
          __builtin_memcpy(&Word, Position, 8);
          UINT64 Special = SpecialBytes(Word);
          if (Special != 0) {
            UINTN Plain = (UINTN)__builtin_ctzll(Special) / 8;
            CopyBytes(Buffer + Offset, Position, Plain);
            Position += Plain;
            Offset += Plain;
            RunEnded = true;
            break;
          }
          __builtin_memcpy(Buffer + Offset, &Word, 8);
          Position += 8;
          Offset += 8;
          Room -= 8;
        }
        Character = *Position;
        if (RunEnded || Room == 0 || !IsPlain(Character)) {
          Out.Offset = Offset;
          continue;
        }
      }
      do {
        StoreCharacter<OutSize>(Buffer, Offset++, Character);
        Position += FormatSize;
        Character = ReadFormat<FormatSize>(Position);
      } while (--Room != 0 && IsPlain(Character));
      Out.Offset = Offset;
    }
  }
  return Out.Offset;
}

template <UINTN OutSize>
__attribute__((always_inline)) inline UINTN Run(VOID *Buffer, UINTN BufferSize, bool WideFormat,
                                                bool CountOnly, const VOID *Format, UINTN FormatLength,
                                                ArgumentSource &Arguments) {
  Writer<OutSize> Out = {(UINT8 *)Buffer, CountOnly ? 0 : BufferSize - 1, 0};
  if (WideFormat) {
    Engine<OutSize, 2>::Expand(Out, (const UINT8 *)Format, FormatLength, Arguments, CountOnly);
  } else {
    Engine<OutSize, 1>::Expand(Out, (const UINT8 *)Format, FormatLength, Arguments, CountOnly);
  }
  if (CountOnly) {
    return Out.Offset >= kCountCeiling ? kMaxUintn : Out.Offset;
  }
  UINTN Length = Out.Offset < Out.Limit ? Out.Offset : Out.Limit;
  Out.Store(Length, 0);
  return Length;
}

} // namespace

UINT8 *FillCharacters(UINT8 *Position, UINT8 *End, INTN Count, UINT16 Character, UINTN CharacterSize) {
  if (Count <= 0 || Position >= End) {
    return Position;
  }
  // Only the characters that start before End can be written; a larger
  // count changes nothing but the time spent, so it is cut here.
  UINTN Size = (CharacterSize == 2) ? 2 : 1;
  UINTN Room = ((UINTN)(End - Position) + Size - 1) / Size;
  UINTN Writes = ((UINTN)Count < Room) ? (UINTN)Count : Room;
  if (Size == 1) {
    FillBytes(Position, (UINT8)Character, Writes);
  } else {
    for (UINTN Index = 0; Index < Writes; Index++) {
      Position[2 * Index] = (UINT8)Character;
      Position[2 * Index + 1] = (UINT8)(Character >> 8);
    }
  }
  return Position + Writes * Size;
}

UINTN AsciiStringLength(const CHAR8 *String) {
  if (String == NULL) {
    return 0;
  }
  return Length8(String, FORMAT_MAX_STRING_LENGTH + 1);
}

UINTN WideStringLength(const CHAR16 *String) {
  if (String == NULL) {
    return 0;
  }
  return Length16((const UINT8 *)String, FORMAT_MAX_STRING_LENGTH + 1);
}

namespace {

__attribute__((always_inline)) inline UINTN FormatToBufferList(VOID *Buffer, UINTN BufferSize, UINTN Flags,
                                                               const VOID *Format, VaListParameter *List) {
  bool CountOnly = (Flags & FORMAT_COUNT_ONLY) != 0;
  bool WideOutput = (Flags & FORMAT_WIDE_OUTPUT) != 0;
  bool WideFormat = (Flags & FORMAT_WIDE_FORMAT) != 0;
  if (BufferSize != 0 && !CountOnly && Buffer == NULL) {
    return 0;
  }
  if ((BufferSize != 0 || CountOnly) && Format == NULL) {
    return 0;
  }
  if (BufferSize > FORMAT_MAX_STRING_LENGTH) {
    return 0;
  }
  UINTN FormatLength =
      WideFormat ? WideStringLength((const CHAR16 *)Format) : AsciiStringLength((const CHAR8 *)Format);
  if (FormatLength > FORMAT_MAX_STRING_LENGTH) {
    return 0;
  }
  if (BufferSize == 0) {
    if (!CountOnly) {
      return 0;
    }
    Buffer = NULL;
  }
  if (CountOnly && Buffer != NULL && BufferSize == 1) {
    // The end position is the buffer itself: the main loop never runs.
    return 0;
  }

  ArgumentSource Source = {};
  if (List != NULL) {
    Source.List = *List;
    Source.HasList = true;
  }
  if (WideOutput) {
    return Run<2>(Buffer, BufferSize, WideFormat, CountOnly, Format, FormatLength, Source);
  }
  return Run<1>(Buffer, BufferSize, WideFormat, CountOnly, Format, FormatLength, Source);
}

} // namespace

UINTN FormatToBuffer(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format,
                     __builtin_va_list *Arguments) {
  if (Arguments == NULL) {
    return FormatToBufferList(Buffer, BufferSize, Flags, Format, NULL);
  }
  // Where the list is an array this points at the caller's record, which
  // advances; where it is a pointer, *Arguments is left as it was.
  VaListParameter List = *Arguments;
  return FormatToBufferList(Buffer, BufferSize, Flags, Format, &List);
}

UINTN FormatToBufferAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args) {
  // The engine reads the caller's list in place: a copy would cost more than
  // many a short message (its record was just stored field by field, and
  // loading it whole right after stalls).
  return FormatToBufferList(Buffer, BufferSize, 0, Format, &Args);
}

UINTN FormatToBufferVarArgs(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  UINTN Length = FormatToBuffer(Buffer, BufferSize, Flags, Format, &Arguments);
  __builtin_va_end(Arguments);
  return Length;
}
