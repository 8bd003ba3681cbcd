// Late-init processing: presence check of the onboard network controllers
// with reset retry, and Setup item hiding, run once when the platform
// installs LateInitTriggerProtocol.
#pragma once

#include "uefi/Base.h"

// The platform's Setup item control protocol. Only its first member is
// used: HideItem("Setup", item) asks for one Setup item to be hidden.
typedef EFI_STATUS(EFIAPI *SETUP_ITEM_HIDE)(const CHAR8 *Name, UINT16 Item);

struct SetupItemControlProtocol {
  SETUP_ITEM_HIDE HideItem;
};

// CMOS byte that counts resets in a row caused by a silent onboard device.
constexpr UINT8 kResetRetryCountIndex = 0x58;
constexpr UINT8 kResetRetryLimit = 3;

VOID EFIAPI OnLateInitTrigger(EFI_EVENT Event, VOID *Context);
