// The debug print entry of the DXE driver: one call formats a message once
// and hands it to every output channel that is enabled and takes its level.
// The channels are a fixed, NULL-terminated table of four-operation records.
#pragma once

#include "uefi/Base.h"

// Level of every message of the S3 save-table library.
constexpr UINT64 DEBUG_S3 = 0x4000000000000ULL;

// Size of the text buffer of one message, terminator included.
constexpr UINTN kDebugTextBufferSize = 512;

struct DebugChannel {
  BOOLEAN (*IsEnabled)();                  // whether the channel takes output now
  VOID (*Initialize)();                    // one-time set-up at driver start
  BOOLEAN (*GetLevelMask)(UINT64 *Mask);   // may replace *Mask with the channel's own mask
  VOID (*Write)(const CHAR8 *Text, UINTN Length);
};

extern const DebugChannel PostCodeChannel;
extern const DebugChannel DebugTrapChannel;
extern const DebugChannel SerialChannel;
extern const DebugChannel LegacySerialChannel;

// PostCodeChannel, DebugTrapChannel, SerialChannel, LegacySerialChannel, NULL.
extern const DebugChannel *const DebugChannelTable[];

VOID DebugPrint(UINT64 Level, const CHAR8 *Format, ...);
VOID DebugPrintList(UINT64 Level, const CHAR8 *Format, __builtin_va_list Arguments);
VOID GetDebugChannels(const DebugChannel *const **Table);
BOOLEAN AnyDebugChannelEnabled(const DebugChannel *const *Table);
EFI_STATUS InitDebugChannels();

// The core over a given table; DebugPrintList and InitDebugChannels use the
// driver's own table.
VOID DebugPrintToChannels(const DebugChannel *const *Table, UINT64 Level, const CHAR8 *Format,
                          __builtin_va_list Arguments);
EFI_STATUS InitChannelsOf(const DebugChannel *const *Table);

// Shared operations of the channels that need no state of their own.
BOOLEAN ChannelEnabledByBuild();
BOOLEAN ChannelAlwaysEnabled();
VOID ChannelNoInitialize();
BOOLEAN ChannelDefaultLevelMask(UINT64 *Mask);
