// The debug-trap channel: hands each message to an external debugger through
// a 32-bit write to port 0x99CC, on which the channel arms an I/O breakpoint.
// A shared buffer (heap buffer 0xA014) may switch the channel off, give it
// its own level mask, or make it collect the text in the buffer.
#pragma once

#include "uefi/Base.h"

constexpr UINT16 DebugTrapPort = 0x99CC;
constexpr UINT16 DebugTrapCommand = 0xC0BF;
constexpr UINT32 DebugTrapBufferHandle = 0xA014;
constexpr UINT32 DebugTrapBufferSignature = 0xDB1099CC;
constexpr UINT16 BufferedWritePort = 0xFFED;
constexpr UINT32 kDebugTrapPortArgument = ((UINT32)DebugTrapCommand << 16) | DebugTrapPort;
constexpr UINT64 kDebugTrapDr7 = 0x02000420; // breakpoint 2: global, I/O, one byte
constexpr UINT64 kCr4DebuggingExtensions = 0x8;
constexpr UINT32 kDebugTrapMsr = 0xC001100A;

// The shared buffer as the channel sees it; other bytes belong to its
// creator and are never touched.
struct DebugTrapBuffer {
  UINT32 Signature; // DebugTrapBufferSignature
  UINT8 Reserved04[2];
  UINT16 Capacity;     // bytes of Text collected before a hand-over
  UINT16 Used;         // bytes of Text collected now
  UINT8 OutputEnabled; // 1: the channel writes
  UINT8 Reserved0B[7];
  UINT8 Buffered; // 1: collect the text in Text
  UINT8 Reserved13[5];
  UINT64 LevelMask; // replaces the default level mask
  UINT8 Reserved20[0x1E1];
  UINT8 Text[1]; // Capacity bytes
};
static_assert(__builtin_offsetof(DebugTrapBuffer, Capacity) == 0x06, "Capacity offset");
static_assert(__builtin_offsetof(DebugTrapBuffer, Used) == 0x08, "Used offset");
static_assert(__builtin_offsetof(DebugTrapBuffer, OutputEnabled) == 0x0A, "OutputEnabled offset");
static_assert(__builtin_offsetof(DebugTrapBuffer, Buffered) == 0x12, "Buffered offset");
static_assert(__builtin_offsetof(DebugTrapBuffer, LevelMask) == 0x18, "LevelMask offset");
static_assert(__builtin_offsetof(DebugTrapBuffer, Text) == 0x201, "Text offset");
constexpr UINTN kDebugTrapBufferTextOffset = 0x201;

BOOLEAN DebugTrapIsEnabled();
BOOLEAN DebugTrapIsArmed();
VOID DebugTrapInitialize();
BOOLEAN FindDebugTrapBuffer(DebugTrapBuffer **Buffer);
BOOLEAN DebugTrapGetLevelMask(UINT64 *Mask);
VOID DebugTrapWrite(const CHAR8 *Text, UINTN Length);
VOID DebugTrapBufferedWrite(const CHAR8 *Text, UINTN Length, DebugTrapBuffer *Buffer);
VOID DebugTrapSignal(UINT32 Address, UINT32 Length);
