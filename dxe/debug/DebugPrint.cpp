// Placeholder until the debug output lands: no channel is initialised and no
// text is written.
#include "dxe/debug/DebugPrint.h"

EFI_STATUS InitDebugChannels() { return EFI_SUCCESS; }
VOID DebugPrint(UINT64 Level, const CHAR8 *Format, ...) {}
