// Hexadecimal text of the host tools.
#include "HexText.h"

#include <cstdio>

namespace text {

std::string Hex(uint64_t Value, int Digits) {
  char Buffer[24];
  // A Digits outside 0..16 means no padding, and a wider value is never cut, so Hex(0x1F, 1) gives
  // "0x1F".
  std::snprintf(Buffer, sizeof Buffer, "0x%0*llX", Digits < 0 || Digits > 16 ? 0 : Digits, (unsigned long long)Value);
  return Buffer;
}

std::string HexBytes(const uint8_t *Bytes, size_t Count) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  // Each byte takes two digits plus a separating space, except the first; a Count of zero gives an
  // empty string.
  Out.reserve(Count * 3);
  for (size_t Index = 0; Index < Count; Index++) {
    if (Index != 0) {
      Out += ' ';
    }
    Out += Digits[Bytes[Index] >> 4];
    Out += Digits[Bytes[Index] & 0xF];
  }
  return Out;
}

} // namespace text
