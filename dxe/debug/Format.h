// The text engine of the debug output: expands a format string and its
// arguments into a character buffer. The grammar follows the usual printf
// pattern with this firmware's own conversions (g for GUIDs, t for times, r for
// status codes, s for 16-bit strings, a for 8-bit strings), upper-case hex,
// line-feed translation and comma grouping.
//
// Every argument occupies one 64-bit slot of the variable-argument list and is
// read as UINT64; pointers are passed as they are (a pointer fills one slot on
// the 64-bit driver).
#pragma once

#include "uefi/Base.h"

// Caller options of FormatToBuffer.
constexpr UINTN FORMAT_WIDE_OUTPUT = 0x40;  // 16-bit output characters, low byte first
constexpr UINTN FORMAT_WIDE_FORMAT = 0x100; // 16-bit format characters, low byte first
constexpr UINTN FORMAT_COUNT_ONLY = 0x2000; // write nothing, return the length of the expansion

// Longest string the engine accepts (format length, buffer size).
constexpr UINTN FORMAT_MAX_STRING_LENGTH = 1000000;

// Time record shown by the t conversion (the UEFI EFI_TIME layout).
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 8, "EFI_TIME layout");
static_assert(__builtin_offsetof(EFI_TIME, TimeZone) == 12, "EFI_TIME layout");

// Expands Format with the arguments taken from *Arguments, which is consumed
// as vsnprintf consumes its list: afterwards the caller may only end it.
// Buffer holds BufferSize characters of 1 or 2 bytes (FORMAT_WIDE_OUTPUT),
// terminator included; Format is 8-bit, or 16-bit with FORMAT_WIDE_FORMAT.
// Returns the characters written without the terminator; in count-only mode
// the length of the whole expansion, not cut at BufferSize (but 0 for a buffer
// of size 1), and the largest UINTN for one too long to count; 0 for a
// rejected call (NULL buffer with a size outside count-only mode, NULL format,
// size 0 outside count-only mode, size or format length above
// FORMAT_MAX_STRING_LENGTH), in which case nothing is written. Output that
// does not fit is cut at BufferSize - 1 characters and still terminated. A
// NULL Arguments reads every argument as 0.
UINTN FormatToBuffer(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format,
                     __builtin_va_list *Arguments);

// The debug print entry point of the engine: 8-bit format, 8-bit output.
// Args is read in place (no copy, which would cost more than a short message),
// so as with vsnprintf the caller may only end the list afterwards.
UINTN FormatToBufferAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args);

// FormatToBuffer over its own variable arguments (each passed as one 64-bit
// value: cast integers to UINT64 and pass pointers as they are).
UINTN FormatToBufferVarArgs(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, ...);

// Writes Character Count times from Position on, each time only while the
// position is before End: the low byte, and the high byte after it when
// CharacterSize is 2. Count <= 0 writes nothing. Returns the new position.
// The work is bounded by the room left, never by Count.
UINT8 *FillCharacters(UINT8 *Position, UINT8 *End, INTN Count, UINT16 Character, UINTN CharacterSize);

// Characters before the terminator: 0 for NULL, and 1,000,001 for any string
// longer than FORMAT_MAX_STRING_LENGTH (the scan stops there).
UINTN AsciiStringLength(const CHAR8 *String);
UINTN WideStringLength(const CHAR16 *String);
