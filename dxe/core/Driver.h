// Driver-wide state of BoardConfigDxe and its entry points: the service-table
// pointers recorded at start-up and the cached PCD protocol.
#pragma once

#include "uefi/Pcd.h"
#include "uefi/SystemTable.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Null until the PCD protocol has been located.
extern PCD_PROTOCOL *mPcdInterface;

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The PCD protocol, located on first use. Never null: while the PCD database
// is absent, an interface whose tokens all read 0 (the platform default) and
// whose writes are dropped stands in, and the next call looks again.
PCD_PROTOCOL *GetPcdInterface();
