// The format engine behind DebugPrint: expands a format string and a list of
// 64-bit argument slots into an 8-bit or 16-bit character buffer. It is the
// hottest code of the driver, so it allocates nothing, keeps digits in a local
// buffer, copies literal runs and digit strings in bulk, and never spends time
// on padding that cannot be written (a width of 2^60 costs no more than one of
// 10: the count is added arithmetically and filling stops at the buffer end).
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
constexpr const CHAR8 *kStatusTexts[39] = {
    "Success",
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
    "Compromised Data",
};

constexpr UINT64 kStatusErrorBit = 0x8000000000000000ULL;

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

// A count that reaches this value (half the range of UINTN) stops growing by
// padding, so the character increments that follow can never wrap it round;
// count-only mode reports it as the largest UINTN: "too large to count".
constexpr UINTN kCountCeiling = kMaxUintn / 2 + 1;

// What a variable-argument list parameter is inside the callee: the list
// itself where it is a pointer (Microsoft x64, IA-32), a pointer to the
// caller's list record where it is a one-element array (System V x86-64).
template <typename T> struct DecayType {
  using Type = T;
};
template <typename T, unsigned long N> struct DecayType<T[N]> {
  using Type = T *;
};
using VaListParameter = DecayType<__builtin_va_list>::Type;

// Where the arguments come from: a variable-argument list, or an array of
// slots for the nested expansions. Without either every argument reads as 0,
// so a missing list cannot crash the engine.
struct ArgumentSource {
  VaListParameter *List;
  const UINT64 *Slots;

  UINT64 Next() {
    if (Slots != NULL) {
      return *Slots++;
    }
    if (List != NULL) {
      return __builtin_va_arg(*List, UINT64);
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
    const CHAR8 *Block = Text + Count;
    if (Block[0] == 0) return Count;
    if (Block[1] == 0) return Count + 1;
    if (Block[2] == 0) return Count + 2;
    if (Block[3] == 0) return Count + 3;
    if (Block[4] == 0) return Count + 4;
    if (Block[5] == 0) return Count + 5;
    if (Block[6] == 0) return Count + 6;
    if (Block[7] == 0) return Count + 7;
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

// Digits of Value in radix 10 or 16, written backwards ending at End.
// Returns the number of digits (at least one).
UINTN MakeDigits(UINT64 Value, bool Hex, CHAR8 *End) {
  CHAR8 *Position = End;
  if (Hex) {
    do {
      *--Position = kDigitTable[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else {
    while (Value >= 100) {
      UINTN Pair = (UINTN)(Value % 100) * 2;
      Value /= 100;
      *--Position = kDigitPairs[Pair + 1];
      *--Position = kDigitPairs[Pair];
    }
    if (Value >= 10) {
      UINTN Pair = (UINTN)Value * 2;
      *--Position = kDigitPairs[Pair + 1];
      *--Position = kDigitPairs[Pair];
    } else {
      *--Position = kDigitTable[Value];
    }
  }
  return (UINTN)(End - Position);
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
__attribute__((always_inline)) inline const UINT8 *ParseItem(const UINT8 *Position, ArgumentSource &Arguments, Item &Out) {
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
  ArgumentSource Arguments = {NULL, Slots};
  Engine<1, 1>::Expand(Out, (const UINT8 *)Format, Length8(Format, kMaxUintn), Arguments, false);
  UINTN Length = Out.Offset < Out.Limit ? Out.Offset : Out.Limit;
  Buffer[Length] = 0;
  return Length;
}

// Count upper-case hexadecimal digits of Value at Text, most significant first.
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
template <UINTN OutSize> INTN PadText(Writer<OutSize> &Out, const Item &Spec, UINTN Precision, UINTN Count) {
  if (Precision < Count) {
    Precision = Count;
  }
  INTN Trailing = 0;
  if ((Spec.Flags & kWidthGiven) != 0) {
    if ((Spec.Flags & kLeftJustify) == 0) {
      Out.Fill(' ', (INTN)(Spec.Width - Precision));
    } else {
      Trailing = (INTN)(Spec.Width - Precision);
    }
  }
  Out.Fill(' ', (INTN)(Precision - Count));
  return Trailing;
}

template <UINTN OutSize>
void EmitText8(Writer<OutSize> &Out, const Item &Spec, UINTN Precision, const CHAR8 *Text) {
  if ((Spec.Flags & (kWidthGiven | kPrecisionGiven)) == 0 && (Precision == 0 || (Precision == 1 && *Text != 0))) {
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
  UINTN Count = Length8(Text, (Spec.Flags & kPrecisionGiven) != 0 ? Precision : kMaxUintn);
  INTN Trailing = PadText(Out, Spec, Precision, Count);
  Out.PutText8(Text, Count);
  Out.Fill(' ', Trailing);
}

template <UINTN OutSize>
void EmitText16(Writer<OutSize> &Out, const Item &Spec, UINTN Precision, const UINT8 *Text) {
  UINTN Count = Length16(Text, (Spec.Flags & kPrecisionGiven) != 0 ? Precision : kMaxUintn);
  INTN Trailing = PadText(Out, Spec, Precision, Count);
  Out.PutText16(Text, Count);
  Out.Fill(' ', Trailing);
}

// Decimal digits of Value with a comma before every group of three but the
// first, written backwards ending at End. Returns the start of the text.
CHAR8 *MakeGroupedDigits(UINT64 Value, CHAR8 *End) {
  CHAR8 *Position = End;
  UINTN Group = 0;
  do {
    if (Group == 3) {
      *--Position = ',';
      Group = 0;
    }
    *--Position = kDigitTable[Value % 10];
    Value /= 10;
    Group++;
  } while (Value != 0);
  return Position;
}

template <UINTN OutSize>
void EmitNumber(Writer<OutSize> &Out, const Item &Spec, ArgumentSource &Arguments) {
  UINTN Flags = Spec.Flags;
  UINTN Precision = Spec.Precision;
  UINTN Conversion = Spec.Conversion;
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

  // The text is built backwards at the end of a local buffer: digits (with
  // commas), then, when they fit, the precision zeros and the prefix, so that
  // most numbers leave in a single copy.
  CHAR8 Text[80];
  CHAR8 *End = Text + sizeof(Text);
  CHAR8 *Start = End;
  if (Value != 0 || Precision != 0) {
    Start = Comma ? MakeGroupedDigits(Value, End) : End - MakeDigits(Value, Hex, End);
  }
  UINTN Count = (UINTN)(End - Start);
  if (Prefix != 0) {
    Count++;
    Precision++;
  }
  if ((Flags & (kZeroFlag | kLeftJustify | kWidthGiven | kPrecisionGiven)) == (kZeroFlag | kWidthGiven)) {
    Precision = Spec.Width;
  }
  if (Precision < Count) {
    Precision = Count;
  }

  if ((Flags & (kWidthGiven | kLeftJustify)) == kWidthGiven) {
    Out.Fill(' ', (INTN)(Spec.Width - Precision));
  }
  UINTN Zeros = Precision - Count;
  if (Zeros + 9 <= (UINTN)(Start - Text)) {
    // Zeros eight at a time (the buffer below Start is scratch), then the prefix.
    CHAR8 *ZerosEnd = Start;
    Start -= Zeros;
    for (CHAR8 *Position = ZerosEnd; Position > Start; Position -= 8) {
      __builtin_memcpy(Position - 8, "00000000", 8);
    }
    if (Prefix != 0) {
      *--Start = Prefix;
    }
    Out.PutText8(Start, (UINTN)(End - Start));
  } else {
    if (Prefix != 0) {
      Out.Put((UINT8)Prefix);
    }
    Out.Fill('0', (INTN)Zeros);
    Out.PutText8(Start, (UINTN)(End - Start));
  }
  if ((Flags & (kWidthGiven | kLeftJustify)) == (kWidthGiven | kLeftJustify)) {
    Out.Fill(' ', (INTN)(Spec.Width - Precision));
  }
}

template <UINTN OutSize>
void EmitItem(Writer<OutSize> &Out, const Item &Spec, ArgumentSource &Arguments) {
  UINTN Precision = Spec.Precision;
  CHAR8 Nested[kNestedBufferSize];
  UINT8 Single[2];
  switch (Spec.Conversion) {
  case 'd':
  case 'u':
  case 'x':
  case 'X':
  case 'p':
    EmitNumber(Out, Spec, Arguments);
    return;

  case 'a': {
    const CHAR8 *Text = (const CHAR8 *)(UINTN)Arguments.Next();
    if ((Spec.Flags & kPrecisionGiven) == 0) {
      Precision = 0;
    }
    EmitText8(Out, Spec, Precision, Text != NULL ? Text : kNullString);
    return;
  }

  case 's':
  case 'S': {
    const UINT8 *Text = (const UINT8 *)(UINTN)Arguments.Next();
    if ((Spec.Flags & kPrecisionGiven) == 0) {
      Precision = 0;
    }
    if (Text == NULL) {
      EmitText8(Out, Spec, Precision, kNullString);
    } else {
      EmitText16(Out, Spec, Precision, Text);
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
      EmitText8(Out, Spec, Precision, kNullGuid);
      return;
    }
    RenderGuid(Guid, Nested);
    EmitText8(Out, Spec, Precision, Nested);
    return;
  }

  case 't': {
    const EFI_TIME *Time = (const EFI_TIME *)(UINTN)Arguments.Next();
    if (Time == NULL) {
      EmitText8(Out, Spec, Precision, kNullTime);
      return;
    }
    const UINT64 Slots[5] = {Time->Month, Time->Day, Time->Year, Time->Hour, Time->Minute};
    FormatSlots(Nested, kTimeFormat, Slots);
    EmitText8(Out, Spec, Precision, Nested);
    return;
  }

  case 'r': {
    UINT64 Status = Arguments.Next();
    UINT64 Code = Status & ~kStatusErrorBit;
    const CHAR8 *Text = NULL;
    if ((Status & kStatusErrorBit) == 0) {
      if (Code <= 5) {
        Text = kStatusTexts[Code];
      }
    } else if (Code >= 1 && Code <= 33) {
      Text = kStatusTexts[5 + Code];
    }
    if (Text == NULL) {
      // As "%08X" of the slot: the low 32 bits as exactly eight digits.
      RenderHex(Nested, Status, 8);
      Nested[8] = 0;
      Text = Nested;
    }
    EmitText8(Out, Spec, Precision, Text);
    return;
  }

  case '\n':
    EmitText8(Out, Spec, Precision, kCrLf);
    return;

  case '\r':
    EmitText8(Out, Spec, Precision, kCr);
    return;

  default:
    // Any other character, the percent sign and the end of the format
    // included, stands for itself.
    Single[0] = (UINT8)Spec.Conversion;
    Single[1] = (UINT8)(Spec.Conversion >> 8);
    break;
  }

  // A one-character 16-bit string (empty for the character 0).
  UINTN Count = (Single[0] | Single[1]) != 0 ? 1 : 0;
  if ((Spec.Flags & kPrecisionGiven) != 0 && Count > Precision) {
    Count = Precision;
  }
  INTN Trailing = PadText(Out, Spec, Precision, Count);
  Out.PutText16(Single, Count);
  Out.Fill(' ', Trailing);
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
      Item Spec;
      Position = ParseItem<FormatSize>(Position + FormatSize, Arguments, Spec);
      EmitItem(Out, Spec, Arguments);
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
__attribute__((always_inline)) inline UINTN Run(VOID *Buffer, UINTN BufferSize, bool WideFormat, bool CountOnly, const VOID *Format, UINTN FormatLength,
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

UINT8 *FillCharacters(UINT8 *Position, UINT8 *End, INTN Count, UINT16 Character,
                      UINTN CharacterSize) {
  if (Count <= 0 || Position >= End) {
    return Position;
  }
  // Only the characters that start before End can be written; a larger
  // count changes nothing but the time spent, so it is cut here.
  UINTN Size = (CharacterSize == 2) ? 2 : 1;
  UINTN Room = ((UINTN)(End - Position) + Size - 1) / Size;
  UINTN Writes = ((UINTN)Count < Room) ? (UINTN)Count : Room;
  if (Size == 1) {
    for (UINTN Index = 0; Index < Writes; Index++) {
      Position[Index] = (UINT8)Character;
    }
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

__attribute__((always_inline)) inline UINTN FormatToBufferList(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format,
                         VaListParameter *List) {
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
  UINTN FormatLength = WideFormat ? WideStringLength((const CHAR16 *)Format)
                                  : AsciiStringLength((const CHAR8 *)Format);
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

  ArgumentSource Source = {List, NULL};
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

UINTN FormatToBufferAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                          __builtin_va_list Args) {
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
