// The build-time settings of the debug output, kept together as one record of
// the image's data. A tool patches them in the built image by finding the
// signature "DBGCFG01" (see docs/debug-settings.md); the firmware only reads
// them, through a volatile object, so a patched value always takes effect.
#pragma once

#include "uefi/Base.h"

struct DebugSettings {
  CHAR8 Signature[8];            // "DBGCFG01"
  UINT8 DebugOutputEnabled;      // master switch of the output; 0 = off
  UINT8 DebugTrapChannelEnabled; // 0 = the debug-trap channel is never enabled
  UINT16 PostCodePort;           // I/O port of the post-code channel
  UINT32 Reserved;               // 0
  UINT64 DefaultDebugLevelMask;  // message categories the channels take
  UINT64 SerialPortBase;         // UART of the serial channel: I/O port or memory address
};
static_assert(sizeof(DebugSettings) == 32, "DebugSettings size");
static_assert(__builtin_offsetof(DebugSettings, DebugOutputEnabled) == 8, "DebugOutputEnabled offset");
static_assert(__builtin_offsetof(DebugSettings, DebugTrapChannelEnabled) == 9, "DebugTrapChannelEnabled offset");
static_assert(__builtin_offsetof(DebugSettings, PostCodePort) == 10, "PostCodePort offset");
static_assert(__builtin_offsetof(DebugSettings, DefaultDebugLevelMask) == 16, "DefaultDebugLevelMask offset");
static_assert(__builtin_offsetof(DebugSettings, SerialPortBase) == 24, "SerialPortBase offset");

// The values the image is built with.
constexpr DebugSettings kDefaultDebugSettings = {
    {'D', 'B', 'G', 'C', 'F', 'G', '0', '1'}, 0, 1, 0x80, 0, 0x100401008A300408ULL, 0x3F8};

extern volatile DebugSettings mDebugSettings;
