// Late-init processing: presence check with reset retry and Setup item hiding,
// run once when the platform installs LateInitTriggerProtocol.
#pragma once

#include "uefi/Base.h"

VOID EFIAPI OnLateInitTrigger(EFI_EVENT Event, VOID *Context);
