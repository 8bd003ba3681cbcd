// Placeholder until MAC collection lands: both lists stay empty.
#include "dxe/mac/MacCollection.h"

EFI_STATUS EFIAPI GetOnboardMacAddresses(UINT8 *First, UINT8 *Second) {
  First[3] = 0;
  Second[0] = 0;
  return EFI_SUCCESS;
}
