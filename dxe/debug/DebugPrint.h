// The debug print entry of the DXE driver and the start-up of its output
// channels.
#pragma once

#include "uefi/Base.h"

EFI_STATUS InitDebugChannels();
VOID DebugPrint(UINT64 Level, const CHAR8 *Format, ...);
