// The post-code debug channel: each message goes byte by byte to the
// post-code port, framed by 32-bit start and end markers.
#pragma once

#include "uefi/Base.h"

constexpr UINT32 PostCodeStartMarker = 0x5F535452; // "_STR", first character most significant
constexpr UINT32 PostCodeEndMarker = 0x5F454E44;   // "_END"

VOID PostCodeWrite(const UINT8 *Text, UINTN Length);
// The channel table's Write slot for PostCodeWrite.
VOID PostCodeChannelWrite(const CHAR8 *Text, UINTN Length);
