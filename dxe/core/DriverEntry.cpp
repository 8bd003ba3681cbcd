// The driver entry proper: publishes the board hooks and arms the late-init
// trigger. From then on the driver acts only from notifications and from
// calls of its protocol members.
#include "dxe/core/Driver.h"

#include "BoardGuids.h"
#include "dxe/core/BoardHooks.h"
#include "dxe/core/LateInit.h"

EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE HooksHandle = NULL;
  gBS->InstallProtocolInterface(&HooksHandle, &gBoardHooksProtocolGuid, EFI_NATIVE_INTERFACE,
                                (VOID *)&mBoardHooksProtocol);

  EFI_EVENT LateInitEvent = NULL;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLateInitTrigger, NULL, &LateInitEvent))) {
    VOID *Registration = NULL;
    gBS->RegisterProtocolNotify(&gLateInitTriggerProtocolGuid, LateInitEvent, &Registration);
  }
  return EFI_SUCCESS;
}
