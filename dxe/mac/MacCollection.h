// Onboard MAC address collection: slot 4 of the board hooks protocol.
#pragma once

#include "uefi/Base.h"

EFI_STATUS EFIAPI GetOnboardMacAddresses(UINT8 *First, UINT8 *Second);
