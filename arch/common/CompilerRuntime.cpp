// The compiler may turn structure copies and clears into calls of memcpy and
// memset even in freestanding code; the images have no C library, so they
// carry these two themselves.
#include "uefi/Base.h"

extern "C" {
void *memcpy(void *Destination, const void *Source, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Destination;
  const volatile UINT8 *From = (const volatile UINT8 *)Source;
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memset(void *Buffer, int Value, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Buffer;
  while (Length-- != 0) {
    *To++ = (UINT8)Value;
  }
  return Buffer;
}
}
