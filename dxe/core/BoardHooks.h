// The board hooks protocol: the interface through which other DXE drivers ask
// this board's driver board-specific questions.
#pragma once

#include "uefi/Base.h"

typedef BOOLEAN(EFIAPI *BOARD_HOOK_BOOLEAN)();
typedef UINT64(EFIAPI *BOARD_HOOK_UINT64)();
typedef EFI_STATUS(EFIAPI *BOARD_HOOK_GET_MACS)(UINT8 *First, UINT8 *Second);

struct BoardHooksProtocol {
  BOARD_HOOK_BOOLEAN Slot0;
  BOARD_HOOK_UINT64 Slot1;
  BOARD_HOOK_BOOLEAN Slot2;
  VOID *Slot3;
  BOARD_HOOK_GET_MACS GetOnboardMacAddresses;
  BOARD_HOOK_BOOLEAN Slot5;
};
#if defined(__x86_64__)
static_assert(sizeof(BoardHooksProtocol) == 48, "six pointer-sized slots");
static_assert(__builtin_offsetof(BoardHooksProtocol, GetOnboardMacAddresses) == 32, "slot 4");
#endif

// The record as the driver lays it: the six slots followed by six zero words
// for consumers that may look past slot 5.
struct BoardHooksRecord {
  BoardHooksProtocol Protocol;
  UINTN Reserved[6];
};

extern const BoardHooksRecord mBoardHooksProtocol;

BOOLEAN EFIAPI HookReturnFalse();
UINT64 EFIAPI HookReturnZero();
BOOLEAN EFIAPI HookReturnTrue();
