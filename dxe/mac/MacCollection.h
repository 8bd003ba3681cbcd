// Onboard MAC address collection: slot 4 of the board hooks protocol. For
// each of up to four onboard network devices the controller family decides
// where the MAC address is kept: BAR 0 registers, fixed configuration bytes
// or the vital product data.
#pragma once

#include "dxe/pci/PciLocator.h"
#include "uefi/Base.h"

// Fills list A (one entry, device 1) at First + 3 and list B (up to three
// entries, devices 2-4) at Second. Each list is a count byte followed by
// packed 6-byte MAC entries. Bytes 0-2 of First are never touched.
EFI_STATUS EFIAPI GetOnboardMacAddresses(UINT8 *First, UINT8 *Second);

// Appends the MAC of the function at PciAddress to List, unless the
// function does not answer. DeviceNumber (1-4) picks the VPD port and the
// per-device adjustments.
EFI_STATUS AppendDeviceMac(UINT8 DeviceNumber, BusDevFn PciAddress, UINT8 *List);
