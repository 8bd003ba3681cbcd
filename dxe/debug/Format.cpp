// The format engine behind DebugPrint: expands a format string and a list of
// 64-bit argument slots into an 8-bit or 16-bit character buffer. It is the
// hottest code of the driver and a large part of its flash, so it is kept to
// one general path and one short one:
// - every item but the commonest is parsed into flags, width and precision
//   and laid out the same way (EmitItem: blanks, prefix, padding, text,
//   blanks), its text rendered into a small local buffer (digits, GUID, time)
//   or taken from where it is (strings, status texts);
// - the commonest items (%d %x %02X %p %a %r ...) take a short path that
//   reads them directly (EmitPlainItem);
// - runs of plain text are copied eight characters at a time, and the format
//   is measured eight characters a step.
// No time is spent on padding that cannot be written: a width of 2^60 costs
// no more than one of 10 (the count is added arithmetically and filling stops
// at the end of the buffer).
#include "dxe/debug/Format.h"

namespace {

constexpr CHAR8 kDigitTable[] = "0123456789ABCDEF";

// Texts of the status codes, one after the other with their terminators:
// entries 0-5 are the warnings 0-5, entry 5 + k is the error whose low 63
// bits hold k (k = 1 to 33). One block of characters found through 16-bit
// offsets takes far less room than a table of pointers, and needs no
// relocation.
constexpr CHAR8 kStatusTexts[] = "Success\0"
                                 "Warning Unknown Glyph\0"
                                 "Warning Delete Failure\0"
                                 "Warning Write Failure\0"
                                 "Warning Buffer Too Small\0"
                                 "Warning Stale Data\0"
                                 "Load Error\0"
                                 "Invalid Parameter\0"
                                 "Unsupported\0"
                                 "Bad Buffer Size\0"
                                 "Buffer Too Small\0"
                                 "Not Ready\0"
                                 "Device Error\0"
                                 "Write Protected\0"
                                 "Out of Resources\0"
                                 "Volume Corrupt\0"
                                 "Volume Full\0"
                                 "No Media\0"
                                 "Media changed\0"
                                 "Not Found\0"
                                 "Access Denied\0"
                                 "No Response\0"
                                 "No mapping\0"
                                 "Time out\0"
                                 "Not started\0"
                                 "Already started\0"
                                 "Aborted\0"
                                 "ICMP Error\0"
                                 "TFTP Error\0"
                                 "Protocol Error\0"
                                 "Incompatible Version\0"
                                 "Security Violation\0"
                                 "CRC Error\0"
                                 "End of Media\0"
                                 "Reserved (29)\0"
                                 "Reserved (30)\0"
                                 "End of File\0"
                                 "Invalid Language\0"
                                 "Compromised Data";

constexpr UINTN kStatusTextCount = 39;

// Where each text starts, and where one after the last would.
struct StatusTextTable {
  UINT16 Start[kStatusTextCount + 1];
};

constexpr StatusTextTable MakeStatusTextTable() {
  StatusTextTable Table = {};
  UINTN Entry = 1;
  for (UINTN Index = 0; Index < sizeof(kStatusTexts); Index++) {
    if (kStatusTexts[Index] == 0) {
      Table.Start[Entry++] = (UINT16)(Index + 1);
    }
  }
  return Table;
}

constexpr UINTN CountTexts(const CHAR8 *Texts, UINTN Size) {
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    Count += Texts[Index] == 0 ? 1 : 0;
  }
  return Count;
}
static_assert(CountTexts(kStatusTexts, sizeof(kStatusTexts)) == kStatusTextCount, "one text per status entry");

constexpr StatusTextTable kStatusTextStart = MakeStatusTextTable();

constexpr UINT64 kStatusErrorBit = 0x8000000000000000ULL;

constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kCrLf[] = "\r\n";

// Size of the local buffer an item's text is rendered into (digits, GUID,
// time, status code).
constexpr UINTN kItemTextSize = 38;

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
// an argument, kItemDigit starts a number. One lookup per character: all of
// them lie between the blank and the l.
constexpr UINT8 kItemStar = 0x40;
constexpr UINT8 kItemDigit = 0x41;
constexpr UINT16 kFirstItemCharacter = ' ';

struct ItemCharacterTable {
  UINT8 Kind['l' - kFirstItemCharacter + 1];
};

constexpr ItemCharacterTable MakeItemCharacterTable() {
  ItemCharacterTable Table = {};
  Table.Kind['-' - kFirstItemCharacter] = kLeftJustify;
  Table.Kind['+' - kFirstItemCharacter] = kSignFlag;
  Table.Kind[' ' - kFirstItemCharacter] = kBlankFlag;
  Table.Kind[',' - kFirstItemCharacter] = kCommaFlag;
  Table.Kind['l' - kFirstItemCharacter] = kLongFlag;
  Table.Kind['L' - kFirstItemCharacter] = kLongFlag;
  Table.Kind['.' - kFirstItemCharacter] = kPrecisionGiven;
  Table.Kind['*' - kFirstItemCharacter] = kItemStar;
  for (int Digit = '0'; Digit <= '9'; Digit++) {
    Table.Kind[Digit - kFirstItemCharacter] = kItemDigit;
  }
  return Table;
}

constexpr ItemCharacterTable kItemTable = MakeItemCharacterTable();

inline UINT8 ItemCharacterKind(UINT16 Character) {
  UINT16 Index = (UINT16)(Character - kFirstItemCharacter);
  return Index < sizeof(kItemTable.Kind) ? kItemTable.Kind[Index] : 0;
}

constexpr UINTN kMaxUintn = ~(UINTN)0;

// Longest number of the short path (EmitPlainItem): a sign and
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

// Where the arguments come from: a variable-argument list. Without one every
// argument reads as 0, so a missing list cannot crash the engine.
struct ArgumentSource {
  VaListParameter List;
  bool HasList;

  UINT64 Next() {
    if (HasList) {
      return __builtin_va_arg(List, UINT64);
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

template <UINTN Size> inline UINT16 ReadCharacter(const UINT8 *Position) {
  if (Size == 1) {
    return Position[0];
  }
  return (UINT16)(Position[0] | (Position[1] << 8));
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
// is min(Offset, Limit).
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

  // Count characters of Character; the part beyond the buffer is only counted.
  __attribute__((always_inline)) void Fill(UINT16 Character, INTN Count) {
    if (Count > 0) {
      FillSome(Character, Count);
    }
  }

  __attribute__((noinline)) void FillSome(UINT16 Character, INTN Count) {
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

  // Count characters of Text, each TextSize bytes (16-bit ones low byte
  // first); the part beyond the buffer is only counted.
  void PutText(const UINT8 *Text, UINTN TextSize, UINTN Count) {
    UINTN Stored = Offset < Limit ? Limit - Offset : 0;
    if (Stored > Count) {
      Stored = Count;
    }
    if (Stored != 0) {
      UINT8 *Destination = Buffer + Size * Offset;
      if (Size == 1 && TextSize == 1) {
        CopyBytes(Destination, Text, Stored);
      } else {
        for (UINTN Index = 0; Index < Stored; Index++) {
          UINT16 Character = TextSize == 1 ? Text[Index] : ReadCharacter<2>(Text + 2 * Index);
          StoreCharacter<Size>(Destination, Index, Character);
        }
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
// may end a run: the percent sign, and every control character below 0x0E
// (line feed and carriage return among them; the others, such as a tab, are
// plain and only end the word-wise copy). Each term marks the bytes of Word
// it is after; a term can mark false bytes only above a true one, so the
// lowest mark is always right.
inline UINT64 SpecialBytes(UINT64 Word) {
  constexpr UINT64 kOnes = 0x0101010101010101ULL;
  constexpr UINT64 kHighs = 0x8080808080808080ULL;
  UINT64 Percent = Word ^ (kOnes * '%');
  return (((Percent - kOnes) & ~Percent) | ((Word - kOnes * 0x0E) & ~Word)) & kHighs;
}

// 8-bit string length, scanning at most Limit characters. Every format is
// measured before it is expanded, so the scan checks the limit once per eight
// characters.
UINTN Length8(const CHAR8 *Text, UINTN Limit) {
  UINTN Count = 0;
  while (Limit - Count >= 8) {
#pragma clang loop unroll(full)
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

// The value of a number's argument slot: all 64 bits with l; else the low 32
// bits, sign-extended for d.
inline UINT64 NumberValue(UINT64 Slot, bool Long, UINTN Conversion) {
  if (Long) {
    return Slot;
  }
  return (Conversion == 'd') ? (UINT64)(INT64)(INT32)(UINT32)Slot : (UINT64)(UINT32)Slot;
}

// Writes the digits of Value backwards, ending at End: hexadecimal (upper
// case), or decimal with a comma between groups of three when Comma; then
// zeros in front up to Width characters. Returns where they start.
__attribute__((noinline)) UINT8 *WriteDigits(UINT8 *End, UINT64 Value, bool Hex, bool Comma, UINTN Width) {
  UINT8 *Start = End;
  if (Hex) {
    do {
      *--Start = (UINT8)kDigitTable[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else {
    UINTN Group = 0;
    do {
      if (Comma && Group == 3) {
        *--Start = ',';
        Group = 0;
      }
      *--Start = (UINT8)('0' + Value % 10);
      Value /= 10;
      Group++;
    } while (Value != 0);
  }
  while ((UINTN)(End - Start) < Width) {
    *--Start = '0';
  }
  return Start;
}

// The GUID, time and status texts follow the formats
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
// "%02d/%02d/%04d  %02d:%02d" and "%08X". Their digit counts are known, so
// they are rendered directly rather than by the engine itself.

// Writes the low Count hexadecimal digits of Value (upper case) at Text, most
// significant first; returns the position after them.
CHAR8 *RenderHex(CHAR8 *Text, UINT64 Value, UINTN Count) {
  for (UINTN Index = Count; Index != 0; Index--) {
    Text[Index - 1] = kDigitTable[Value & 0xF];
    Value >>= 4;
  }
  return Text + Count;
}

// The text of a status code: its entry in the texts, or as "%08X" of the
// slot (the low 32 bits as exactly eight digits) in Local. Returns its
// length.
UINTN StatusText(UINT64 Status, CHAR8 *Local, const UINT8 *&Text) {
  UINT64 Code = Status & ~kStatusErrorBit;
  UINTN Entry = kStatusTextCount;
  if ((Status & kStatusErrorBit) != 0) {
    if (Code >= 1 && Code <= 33) {
      Entry = (UINTN)Code + 5;
    }
  } else if (Code <= 5) {
    Entry = (UINTN)Code;
  }
  if (Entry < kStatusTextCount) {
    Text = (const UINT8 *)kStatusTexts + kStatusTextStart.Start[Entry];
    return kStatusTextStart.Start[Entry + 1] - kStatusTextStart.Start[Entry] - 1U;
  }
  RenderHex(Local, Status, 8);
  Text = (const UINT8 *)Local;
  return 8;
}

// Writes Value in decimal at Text with at least Width digits (zeros in
// front), as "%0<Width>d" would for a Width below ten; returns the position
// after them.
CHAR8 *RenderDecimal(CHAR8 *Text, UINT64 Value, UINTN Width) {
  UINT8 Digits[kLongestNumber];
  UINT8 *End = Digits + sizeof(Digits);
  for (UINT8 *Start = WriteDigits(End, Value, false, false, Width); Start < End; Start++) {
    *Text++ = (CHAR8)*Start;
  }
  return Text;
}

// The text of the GUID format above for Guid: its bytes in the order the
// fields are shown (Data1, Data2 and Data3 are stored least significant byte
// first and shown most significant first), two digits each, with a dash
// before the 5th, 7th, 9th and 11th byte.
void RenderGuid(const EFI_GUID *Guid, CHAR8 *Text) {
  static constexpr UINT8 kShownOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const UINT8 *Bytes = (const UINT8 *)Guid;
  for (UINTN Index = 0; Index < 16; Index++) {
    if (((0x550 >> Index) & 1) != 0) {
      *Text++ = '-';
    }
    Text = RenderHex(Text, Bytes[kShownOrder[Index]], 2);
  }
  *Text = 0;
}

// The text of the time format above for Time: month, day, year, hour and
// minute, each as wide as it needs beyond its width.
void RenderTime(const EFI_TIME *Time, CHAR8 *Text) {
  Text = RenderDecimal(Text, Time->Month, 2);
  *Text++ = '/';
  Text = RenderDecimal(Text, Time->Day, 2);
  *Text++ = '/';
  Text = RenderDecimal(Text, Time->Year, 4);
  *Text++ = ' ';
  *Text++ = ' ';
  Text = RenderDecimal(Text, Time->Hour, 2);
  *Text++ = ':';
  Text = RenderDecimal(Text, Time->Minute, 2);
  *Text = 0;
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

// A line feed and a carriage return next to each other, in either order, are
// one break: carriage return and line feed. Given the line break Character
// and the position after it, returns the position after the break and turns
// Character into '\n' when it is one of a pair; a carriage return alone stays
// '\r'.
template <UINTN FormatSize> inline const UINT8 *PairLineBreak(const UINT8 *Next, UINT16 &Character) {
  if (ReadCharacter<FormatSize>(Next) == '\n' + '\r' - Character) {
    Character = '\n';
    Next += FormatSize;
  }
  return Next;
}

// Parses the item that starts after a percent sign at Position. Returns the
// position of the next format character to process.
template <UINTN FormatSize>
inline const UINT8 *ParseItem(const UINT8 *Position, ArgumentSource &Arguments, Item &Out) {
  UINTN Flags = 0;
  UINTN Width = 0;
  UINTN Precision = 1;
  UINT16 Character;
  for (;; Position += FormatSize) {
    Character = ReadCharacter<FormatSize>(Position);
    UINT8 Kind = ItemCharacterKind(Character);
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
        Character = ReadCharacter<FormatSize>(Position);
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
    if (Character == '\n' || Character == '\r') {
      Position = PairLineBreak<FormatSize>(Position, Character);
    }
  }
  Out.Flags = Flags;
  Out.Width = Width;
  Out.Precision = Precision;
  Out.Conversion = Character;
  return Position;
}

// Expands one item. Every item comes down to the same layout: width blanks
// before it (right-justified), a prefix, padding up to the precision (zeros
// for numbers, blanks for texts), the text, width blanks after it
// (left-justified).
template <UINTN OutSize>
__attribute__((always_inline)) inline void EmitItem(Writer<OutSize> &Out, const Item &Field, ArgumentSource &Arguments) {
  UINTN Flags = Field.Flags;
  UINTN Precision = Field.Precision;
  UINTN Conversion = Field.Conversion;
  // How many characters of a text the precision lets through.
  UINTN Limit = (Flags & kPrecisionGiven) != 0 ? Precision : kMaxUintn;
  CHAR8 Local[kItemTextSize];
  const UINT8 *Text = (const UINT8 *)Local;
  UINTN TextSize = 1;
  UINTN Count; // characters of the text
  UINT8 Prefix = 0;
  UINT8 Pad = ' ';
  switch (Conversion) {
  case 'd':
  case 'u':
  case 'x':
  case 'X':
  case 'p': {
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
    UINT64 Value = NumberValue(Arguments.Next(), (Flags & kLongFlag) != 0, Conversion);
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
    UINT8 *End = (UINT8 *)Local + sizeof(Local);
    UINT8 *Start = End;
    if (Value != 0 || Precision != 0) {
      Start = WriteDigits(End, Value, Hex, Comma, 0);
    }
    Text = Start;
    Count = (UINTN)(End - Start);
    if (Prefix != 0) {
      Count++;
      Precision++;
    }
    if ((Flags & (kZeroFlag | kLeftJustify | kWidthGiven | kPrecisionGiven)) == (kZeroFlag | kWidthGiven)) {
      Precision = Field.Width;
    }
    Pad = '0';
    Limit = kMaxUintn;
    break;
  }

  case 'a':
  case 's':
  case 'S':
  case 'g':
  case 't': {
    const VOID *Pointer = (const VOID *)(UINTN)Arguments.Next();
    if (Conversion == 'a' || Conversion == 's' || Conversion == 'S') {
      if ((Flags & kPrecisionGiven) == 0) {
        Precision = 0;
      }
      Text = (const UINT8 *)kNullString;
      if (Pointer != NULL) {
        Text = (const UINT8 *)Pointer;
        TextSize = Conversion == 'a' ? 1 : 2;
      }
    } else if (Pointer == NULL) {
      Text = (const UINT8 *)(Conversion == 'g' ? kNullGuid : kNullTime);
    } else if (Conversion == 'g') {
      RenderGuid((const EFI_GUID *)Pointer, Local);
    } else {
      RenderTime((const EFI_TIME *)Pointer, Local);
    }
    // A string is read no further than the precision lets through.
    Count = TextSize == 1 ? Length8((const CHAR8 *)Text, Limit) : Length16(Text, Limit);
    break;
  }

  case 'r':
    Count = StatusText(Arguments.Next(), Local, Text);
    break;

  case '\n':
  case '\r':
    // Carriage return and line feed, or the carriage return alone.
    Text = (const UINT8 *)kCrLf;
    Count = Conversion == '\n' ? 2 : 1;
    break;

  case 'c':
    Conversion = (UINT16)Arguments.Next();
    [[fallthrough]];
  default:
    // Any other character, the percent sign and the end of the format
    // included, stands for itself: a one-character 16-bit string (empty for
    // the character 0).
    Local[0] = (CHAR8)Conversion;
    Local[1] = (CHAR8)(Conversion >> 8);
    TextSize = 2;
    Count = (UINT16)Conversion != 0 ? 1 : 0;
    break;
  }
  if (Count > Limit) {
    Count = Limit;
  }

  // Count is now the length of the text with its prefix, and Precision at
  // least that once raised to it.
  if (Precision < Count) {
    Precision = Count;
  }
  INTN Blanks = (Flags & kWidthGiven) != 0 ? (INTN)(Field.Width - Precision) : 0;
  if ((Flags & kLeftJustify) == 0) {
    Out.Fill(' ', Blanks);
    Blanks = 0;
  }
  if (Prefix != 0) {
    Out.Put(Prefix);
    Count--;
    Precision--;
  }
  Out.Fill(Pad, (INTN)(Precision - Count));
  Out.PutText(Text, TextSize, Count);
  Out.Fill(' ', Blanks);
}

// The commonest items by a short path, in an 8-bit format: %d %u %x %X,
// each also with l and with a zero flag and a one-digit width (%02X, %08lx),
// and %p, %a and %r with nothing between percent sign and letter. The texts
// are those of the general path. Returns FALSE, having consumed nothing, for
// any other item; else advances Position past it.
template <UINTN OutSize>
inline bool EmitPlainItem(Writer<OutSize> &Out, const UINT8 *&Position, ArgumentSource &Arguments) {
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
  bool Bare = Width == 0 && !Long;
  CHAR8 Local[kLongestNumber];
  const UINT8 *Text;
  UINTN Count;
  if (Bare && Conversion == 'a') {
    Text = (const UINT8 *)(UINTN)Arguments.Next();
    if (Text == NULL) {
      Text = (const UINT8 *)kNullString;
    }
    Count = Length8((const CHAR8 *)Text, kMaxUintn);
  } else if (Bare && Conversion == 'r') {
    Count = StatusText(Arguments.Next(), Local, Text);
  } else {
    if (Bare && Conversion == 'p') {
      Long = true;
      Conversion = 'X';
    } else if (Conversion != 'd' && Conversion != 'u' && Conversion != 'x' && Conversion != 'X') {
      return false;
    }
    UINT64 Value = NumberValue(Arguments.Next(), Long, Conversion);
    bool Negative = Conversion == 'd' && (INT64)Value < 0;
    if (Negative) {
      Value = 0 - Value;
      Width = Width != 0 ? Width - 1 : 0;
    }
    UINT8 *End = (UINT8 *)Local + sizeof(Local);
    UINT8 *Start = WriteDigits(End, Value, Conversion == 'x' || Conversion == 'X', false, Width);
    if (Negative) {
      *--Start = '-';
    }
    Text = Start;
    Count = (UINTN)(End - Start);
    if (OutSize == 1 && Out.Offset < Out.Limit && Count <= Out.Limit - Out.Offset) {
      // Byte by byte: the digits were just stored that way, and a wider load
      // of them would wait for the stores to complete.
      UINT8 *Place = Out.Buffer + Out.Offset;
      for (UINTN Index = 0; Index < Count; Index++) {
        Place[Index] = Text[Index];
      }
      Out.Offset += Count;
      Position = Next + 1;
      return true;
    }
  }
  Out.PutText(Text, 1, Count);
  Position = Next + 1;
  return true;
}

// Expands Format (FormatLength characters of FormatSize bytes) into Out.
template <UINTN OutSize, UINTN FormatSize>
void Expand(Writer<OutSize> &Out, const UINT8 *Format, UINTN FormatLength, ArgumentSource &Arguments,
            bool CountOnly) {
  const UINT8 *Position = Format;
  const UINT8 *FormatEnd = Format + FormatSize * FormatLength;
  for (;;) {
    UINT16 Character = ReadCharacter<FormatSize>(Position);
    if (Character == 0 || (!CountOnly && Out.Offset >= Out.Limit)) {
      break;
    }
    if (Character == '%') {
      if (FormatSize == 1 && EmitPlainItem(Out, Position, Arguments)) {
        continue;
      }
      Item Field;
      Position = ParseItem<FormatSize>(Position + FormatSize, Arguments, Field);
      EmitItem(Out, Field, Arguments);
      continue;
    }
    if (Character == '\n' || Character == '\r') {
      Position = PairLineBreak<FormatSize>(Position + FormatSize, Character);
      Out.Put('\r');
      if (Character == '\n') {
        Out.Put('\n');
      }
      continue;
    }
    // A run of plain characters. In an 8-bit format into 8-bit output, eight
    // at a time while they are all plain and fit: the format was measured, so
    // whole words before its end are there to read.
    if (OutSize == 1 && FormatSize == 1 && !CountOnly) {
      UINT8 *Buffer = Out.Buffer;
      UINTN Offset = Out.Offset;
      UINTN Room = Out.Limit - Offset;
      while (Room >= 8 && (UINTN)(FormatEnd - Position) >= 8) {
        UINT64 Word;
        __builtin_memcpy(&Word, Position, 8);
        UINT64 Special = SpecialBytes(Word);
        if (Special != 0) {
          for (UINTN Plain = (UINTN)__builtin_ctzll(Special) / 8; Plain != 0; Plain--) {
            Buffer[Offset++] = *Position++;
          }
          break;
        }
        __builtin_memcpy(Buffer + Offset, &Word, 8);
        Position += 8;
        Offset += 8;
        Room -= 8;
      }
      Out.Offset = Offset;
    }
    const UINT8 *RunStart = Position;
    while (IsPlain(ReadCharacter<FormatSize>(Position))) {
      Position += FormatSize;
    }
    if (Position != RunStart) {
      Out.PutText(RunStart, FormatSize, (UINTN)(Position - RunStart) / FormatSize);
    }
  }
}

template <UINTN OutSize>
__attribute__((always_inline)) inline UINTN Run(VOID *Buffer, UINTN BufferSize, bool WideFormat,
                                                bool CountOnly, const VOID *Format, UINTN FormatLength,
                                                ArgumentSource &Arguments) {
  Writer<OutSize> Out = {(UINT8 *)Buffer, CountOnly ? 0 : BufferSize - 1, 0};
  if (WideFormat) {
    Expand<OutSize, 2>(Out, (const UINT8 *)Format, FormatLength, Arguments, CountOnly);
  } else {
    Expand<OutSize, 1>(Out, (const UINT8 *)Format, FormatLength, Arguments, CountOnly);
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
  for (UINTN Index = 0; Index < Writes; Index++) {
    Position[Size * Index] = (UINT8)Character;
    if (Size == 2) {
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
