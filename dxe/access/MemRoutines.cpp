// Memory copy and fill with a fixed access pattern: callers that copy from
// device memory rely on short copies reading one byte at a time, in
// ascending address order.
#include "dxe/access/Access.h"

namespace {
// An 8-byte word that may sit at any address.
typedef UINT64 __attribute__((aligned(1))) UnalignedWord;
} // namespace

VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0) {
    return Destination;
  }
  // Volatile accesses keep the compiler from merging or widening the moves
  // (and from turning the loops into a call of memcpy).
  UINTN Src = (UINTN)Source;
  UINTN Dst = (UINTN)Destination;
  UINTN Last = Src + Length - 1;
  if (Src < Dst && Last >= Dst) {
    const volatile UINT8 *From = (const volatile UINT8 *)Last;
    volatile UINT8 *To = (volatile UINT8 *)(Dst + Length - 1);
    for (UINTN Index = 0; Index < Length; Index++) {
      *To-- = *From--;
    }
    return Destination;
  }
  const volatile UINT8 *From = (const volatile UINT8 *)Src;
  volatile UINT8 *To = (volatile UINT8 *)Dst;
  for (UINTN Index = Length / 8; Index != 0; Index--) {
    UINT64 Word = *(const volatile UnalignedWord *)From;
    *(volatile UnalignedWord *)To = Word;
    From += 8;
    To += 8;
  }
  for (UINTN Index = Length % 8; Index != 0; Index--) {
    *To++ = *From++;
  }
  return Destination;
}

VOID *MemZero(VOID *Buffer, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Buffer;
  for (UINTN Index = Length / 8; Index != 0; Index--) {
    *(volatile UnalignedWord *)To = 0;
    To += 8;
  }
  for (UINTN Index = Length % 8; Index != 0; Index--) {
    *To++ = 0;
  }
  return Buffer;
}

VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *To = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    *To++ = Value;
  }
  return Buffer;
}
