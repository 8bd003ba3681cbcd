// Placeholder until late-init processing lands: the event closes itself.
#include "dxe/core/LateInit.h"
#include "dxe/core/Driver.h"

VOID EFIAPI OnLateInitTrigger(EFI_EVENT Event, VOID *Context) { gBS->CloseEvent(Event); }
