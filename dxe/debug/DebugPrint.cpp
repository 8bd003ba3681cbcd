// The debug print core: gate on the build setting, expand the text once into
// a stack buffer, and hand it to each enabled channel whose level mask shares
// a bit with the message's level. Also the channel table and its start-up.
#include "dxe/debug/DebugPrint.h"

#include "dxe/debug/DebugSettings.h"
#include "dxe/debug/DebugTrapChannel.h"
#include "dxe/debug/Format.h"
#include "dxe/debug/PostCodeChannel.h"
#include "dxe/debug/SerialChannels.h"

const DebugChannel PostCodeChannel = {ChannelEnabledByBuild, ChannelNoInitialize, ChannelDefaultLevelMask,
                                      PostCodeChannelWrite};
const DebugChannel DebugTrapChannel = {DebugTrapIsEnabled, DebugTrapInitialize, DebugTrapGetLevelMask,
                                       DebugTrapWrite};
const DebugChannel SerialChannel = {ChannelEnabledByBuild, ChannelNoInitialize, ChannelDefaultLevelMask,
                                    SerialWrite};
const DebugChannel LegacySerialChannel = {ChannelAlwaysEnabled, ChannelNoInitialize, ChannelDefaultLevelMask,
                                          LegacySerialChannelWrite};

const DebugChannel *const DebugChannelTable[] = {&PostCodeChannel, &DebugTrapChannel, &SerialChannel,
                                                 &LegacySerialChannel, NULL};

BOOLEAN ChannelEnabledByBuild() { return mDebugSettings.DebugOutputEnabled; }

BOOLEAN ChannelAlwaysEnabled() { return TRUE; }

VOID ChannelNoInitialize() {}

BOOLEAN ChannelDefaultLevelMask(UINT64 *Mask) { return FALSE; }

VOID GetDebugChannels(const DebugChannel *const **Table) { *Table = DebugChannelTable; }

BOOLEAN AnyDebugChannelEnabled(const DebugChannel *const *Table) {
  // Every channel is asked, even after one has answered TRUE.
  BOOLEAN Any = FALSE;
  for (UINT8 Index = 0; Table[Index] != NULL; Index++) {
    if (Table[Index]->IsEnabled()) {
      Any = TRUE;
    }
  }
  return Any;
}

EFI_STATUS InitChannelsOf(const DebugChannel *const *Table) {
  if (!AnyDebugChannelEnabled(Table)) {
    return EFI_SUCCESS;
  }
  for (UINT8 Index = 0; Table[Index] != NULL; Index++) {
    if (Table[Index]->IsEnabled()) {
      Table[Index]->Initialize();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS InitDebugChannels() {
  const DebugChannel *const *Table;
  GetDebugChannels(&Table);
  return InitChannelsOf(Table);
}

VOID DebugPrintToChannels(const DebugChannel *const *Table, UINT64 Level, const CHAR8 *Format,
                          __builtin_va_list Arguments) {
  if (mDebugSettings.DebugOutputEnabled == 0) {
    return;
  }
  CHAR8 Buffer[kDebugTextBufferSize];
  // A rejected format leaves the buffer untouched; channels then get an empty
  // text rather than stale stack bytes.
  Buffer[0] = '\0';
  UINTN Length = FormatToBufferAscii(Buffer, sizeof Buffer, Format, Arguments);
  if (!AnyDebugChannelEnabled(Table)) {
    return;
  }
  for (UINT8 Index = 0; Table[Index] != NULL; Index++) {
    const DebugChannel *Channel = Table[Index];
    if (!Channel->IsEnabled()) {
      continue;
    }
    UINT64 Mask = mDebugSettings.DefaultDebugLevelMask;
    Channel->GetLevelMask(&Mask);
    if ((Level & Mask) != 0) {
      Channel->Write(Buffer, Length);
    }
  }
}

VOID DebugPrintList(UINT64 Level, const CHAR8 *Format, __builtin_va_list Arguments) {
  const DebugChannel *const *Table;
  GetDebugChannels(&Table);
  DebugPrintToChannels(Table, Level, Format, Arguments);
}

VOID DebugPrint(UINT64 Level, const CHAR8 *Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  DebugPrintList(Level, Format, Arguments);
  __builtin_va_end(Arguments);
}
