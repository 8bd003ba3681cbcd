// The debug format engine on random formats (8-bit or 16-bit), argument slots,
// flags and buffer sizes. For every input: nothing is written outside the
// buffer (guard bytes on both sides stay as they were), the text is
// terminated where the returned length says, count-only mode gives the length
// of the real expansion, and a short buffer holds the start of that expansion.
//
// The slots that the format reads as pointers (a, s, S, g, t) point at text
// from the input or are NULL; the harness finds them by reading the format
// with the engine's item grammar, so only the engine's own reading is tested.
#include "dxe/debug/Format.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kSlots = 16;
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
// Texts the pointer slots point at: up to 46 bytes of input, then zeros, so
// that an 8-bit or 16-bit string ends and a GUID or time record has its 16
// bytes.
constexpr size_t kTextSize = 64;
// Expansions up to this length are also made in full and compared.
constexpr size_t kFullLimit = 1 << 16;

[[noreturn]] void Fault(const char *What) {
  std::fprintf(stderr, "format engine: %s\n", What);
  std::abort();
}

bool IsItemCharacter(uint16_t C) {
  return C == '-' || C == '+' || C == ' ' || C == ',' || C == 'l' || C == 'L' || C == '.' || C == '*' ||
         (C >= '0' && C <= '9');
}

bool TakesPointer(uint16_t C) { return C == 'a' || C == 's' || C == 'S' || C == 'g' || C == 't'; }
bool TakesNumber(uint16_t C) {
  return C == 'd' || C == 'u' || C == 'x' || C == 'X' || C == 'p' || C == 'c' || C == 'r';
}

// Marks which slots the format reads as pointers. Cuts the format before the
// first item that would read past the slots given.
void TypeSlots(std::vector<uint16_t> &Format, bool Pointer[kSlots]) {
  size_t Used = 0;
  for (size_t Position = 0; Position < Format.size() && Format[Position] != 0;) {
    if (Format[Position] != '%') {
      Position++;
      continue;
    }
    size_t Start = Position++;
    size_t Needed = 0;
    while (Position < Format.size() && IsItemCharacter(Format[Position])) {
      Needed += Format[Position] == '*' ? 1 : 0;
      Position++;
    }
    uint16_t Conversion = Position < Format.size() ? Format[Position] : 0;
    bool Slot = TakesPointer(Conversion) || TakesNumber(Conversion);
    if (Used + Needed + (Slot ? 1 : 0) > kSlots) {
      Format.resize(Start);
      break;
    }
    Used += Needed;
    if (Slot) {
      Pointer[Used++] = TakesPointer(Conversion);
    }
    if (Conversion == 0) {
      break;
    }
    Position++;
  }
  Format.push_back(0);
}

struct Call {
  UINTN Flags;
  bool NoList;
  const void *Format;
  UINT64 Slots[kSlots];

  UINTN Run(void *Buffer, UINTN Size, UINTN ExtraFlags) const {
    if (NoList) {
      return FormatToBuffer(Buffer, Size, Flags | ExtraFlags, Format, nullptr);
    }
    const UINT64 *S = Slots;
    return FormatToBufferVarArgs(Buffer, Size, Flags | ExtraFlags, Format, S[0], S[1], S[2], S[3], S[4], S[5], S[6],
                                 S[7], S[8], S[9], S[10], S[11], S[12], S[13], S[14], S[15]);
  }
};

// Expands into a buffer of Characters characters with guards around it and
// checks the guards and the terminator. Returns the text with its terminator.
std::vector<uint8_t> Expand(const Call &C, size_t Characters, size_t CharacterSize, UINTN &Length) {
  size_t Bytes = Characters * CharacterSize;
  std::vector<uint8_t> Area(kGuard + Bytes + kGuard, kGuardByte);
  Length = C.Run(Area.data() + kGuard, Characters, 0);
  for (size_t Index = 0; Index < kGuard; Index++) {
    if (Area[Index] != kGuardByte || Area[kGuard + Bytes + Index] != kGuardByte) {
      Fault("a byte outside the buffer was written");
    }
  }
  if (Characters == 0) {
    if (Length != 0) {
      Fault("a buffer of size 0 got text");
    }
    return {};
  }
  if (Length >= Characters) {
    Fault("the text does not leave room for its terminator");
  }
  for (size_t Byte = 0; Byte < CharacterSize; Byte++) {
    if (Area[kGuard + Length * CharacterSize + Byte] != 0) {
      Fault("the text is not terminated at its length");
    }
  }
  return std::vector<uint8_t>(Area.begin() + kGuard, Area.begin() + kGuard + (Length + 1) * CharacterSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  Call C{};
  bool WideOutput = Input.ConsumeBool();
  bool WideFormat = Input.ConsumeBool();
  C.NoList = Input.ConsumeIntegralInRange<int>(0, 15) == 0;
  // Caller options other than the three the engine knows are ignored.
  UINTN Others = Input.ConsumeIntegral<UINTN>() & ~(FORMAT_WIDE_OUTPUT | FORMAT_WIDE_FORMAT | FORMAT_COUNT_ONLY);
  C.Flags = (WideOutput ? FORMAT_WIDE_OUTPUT : 0) | (WideFormat ? FORMAT_WIDE_FORMAT : 0) | Others;
  size_t Characters = Input.ConsumeIntegralInRange<size_t>(0, 300);
  uint8_t Texts[kSlots][kTextSize] = {};
  bool Null[kSlots];
  for (size_t Slot = 0; Slot < kSlots; Slot++) {
    C.Slots[Slot] = Input.ConsumeIntegral<UINT64>();
    uint8_t Kind = Input.ConsumeIntegral<uint8_t>();
    Null[Slot] = Kind == 0xFF;
    std::vector<uint8_t> Text = Input.ConsumeBytes<uint8_t>(Kind % 47);
    std::copy(Text.begin(), Text.end(), Texts[Slot]);
  }
  std::vector<uint8_t> Raw = Input.ConsumeRemainingBytes<uint8_t>();
  std::vector<uint16_t> Format;
  for (size_t Index = 0; Index < Raw.size(); Index += WideFormat ? 2 : 1) {
    uint16_t Character = Raw[Index];
    if (WideFormat && Index + 1 < Raw.size()) {
      Character |= (uint16_t)(Raw[Index + 1] << 8);
    }
    Format.push_back(Character);
  }
  bool Pointer[kSlots] = {};
  TypeSlots(Format, Pointer);
  for (size_t Slot = 0; Slot < kSlots; Slot++) {
    if (Pointer[Slot]) {
      C.Slots[Slot] = Null[Slot] ? 0 : (UINT64)(uintptr_t)Texts[Slot];
    }
  }
  std::vector<uint8_t> Format8(Format.begin(), Format.end());
  std::vector<uint8_t> Format16;
  for (uint16_t Character : Format) {
    Format16.push_back((uint8_t)Character);
    Format16.push_back((uint8_t)(Character >> 8));
  }
  C.Format = WideFormat ? (const void *)Format16.data() : (const void *)Format8.data();

  size_t CharacterSize = WideOutput ? 2 : 1;
  UINTN Count = C.Run(nullptr, 0, FORMAT_COUNT_ONLY);
  UINTN Length = 0;
  std::vector<uint8_t> Short = Expand(C, Characters, CharacterSize, Length);
  if (Characters != 0 && Length != (Count < Characters - 1 ? Count : Characters - 1)) {
    Fault("a short buffer's length is not the count cut to the buffer");
  }
  if (Count < kFullLimit) {
    UINTN FullLength = 0;
    std::vector<uint8_t> Full = Expand(C, Count + 1, CharacterSize, FullLength);
    if (FullLength != Count) {
      Fault("count-only mode does not give the length of the expansion");
    }
    if (Characters != 0 && std::memcmp(Short.data(), Full.data(), Length * CharacterSize) != 0) {
      Fault("a short buffer does not hold the start of the expansion");
    }
  }
  return 0;
}
