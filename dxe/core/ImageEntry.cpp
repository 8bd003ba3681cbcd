// The image entry point and the start-up sequence that prepares the driver's
// shared facilities before the driver entry proper runs.
#include "dxe/core/Driver.h"

#include "dxe/debug/DebugPrint.h"
#include "dxe/heap/HeapRegistry.h"
#include "dxe/s3/QelS3Lib.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

VOID RunStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  LocateHobList();
  SetUpHeapBufferList();
  InitDebugChannels();
  QelS3LibInitialize(ImageHandle, SystemTable);
}

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunStartup(ImageHandle, SystemTable);
  return DriverEntry(ImageHandle, SystemTable);
}
