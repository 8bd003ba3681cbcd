// The fixed answers of the board hooks protocol and its static record.
#include "dxe/core/BoardHooks.h"

#include "dxe/mac/MacCollection.h"

BOOLEAN EFIAPI HookReturnFalse() { return FALSE; }
UINT64 EFIAPI HookReturnZero() { return 0; }
BOOLEAN EFIAPI HookReturnTrue() { return TRUE; }

const BoardHooksRecord mBoardHooksProtocol = {
    {HookReturnFalse, HookReturnZero, HookReturnFalse, NULL, GetOnboardMacAddresses, HookReturnTrue},
    {0, 0, 0, 0, 0, 0},
};
