// Cached access to the PCD protocol, through which every platform
// configuration token is read.
#include "dxe/core/Driver.h"

#include "BoardGuids.h"

PCD_PROTOCOL *mPcdInterface;

namespace {
// Stands in while the PCD database is absent, so that a caller reading a
// token gets the platform default (0, which every reader treats as "no
// action") instead of calling through a null interface.
UINT8 EFIAPI AbsentGet8(UINTN TokenNumber) { return 0; }
UINT32 EFIAPI AbsentGet32(UINTN TokenNumber) { return 0; }
UINT64 EFIAPI AbsentGet64(UINTN TokenNumber) { return 0; }
EFI_STATUS EFIAPI AbsentSet8(UINTN TokenNumber, UINT8 Value) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI AbsentSet64(UINTN TokenNumber, UINT64 Value) { return EFI_NOT_FOUND; }

PCD_PROTOCOL mAbsentPcd = {
    NULL,        AbsentGet8, NULL, AbsentGet32, AbsentGet64, NULL, NULL, NULL, NULL, NULL,
    NULL,        NULL,       NULL, NULL,        NULL,        AbsentSet8, NULL, NULL, AbsentSet64,
};
} // namespace

PCD_PROTOCOL *GetPcdInterface() {
  if (mPcdInterface != NULL) {
    return mPcdInterface;
  }
  gBS->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **)&mPcdInterface);
  return mPcdInterface != NULL ? mPcdInterface : &mAbsentPcd;
}
