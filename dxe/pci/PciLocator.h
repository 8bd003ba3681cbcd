// PCI location services: board PCI locators turned into bus/device/function
// addresses, configuration-space addresses in the ECAM window, and the two
// scans below a bridge that find the onboard network controllers.
#pragma once

#include "uefi/Base.h"

// A PCI function address: bus in bits 15:8, device in 7:3, function in 2:0.
typedef UINT16 BusDevFn;

constexpr UINT32 kEcamBase = 0xE0000000;

// Physical address of configuration register Register of the function at
// Address in the ECAM window (formed in 32 bits: the window ends at
// 0xEFFFFFFF).
inline UINTN PciConfigAddress(BusDevFn Address, UINT32 Register) {
  return (UINTN)(UINT32)(kEcamBase + ((UINT32)Address << 12) + Register);
}

// The BusDevFn of device 0, function 0 on Bus.
inline BusDevFn PciBusAddress(UINT32 Bus) { return (BusDevFn)((Bus & 0xFF) << 8); }

// Turns a locator token value (device/function in bits 7:0, bus offset from
// the root complex's base bus in 13:8, root complex in 15:14) into the
// function's BusDevFn; a bus offset beyond the root complex's limit yields
// bus 0.
BusDevFn ResolvePciLocator(UINT32 Locator);

// First bus below Bridge whose device 0 function 0 is a network controller,
// or 0xFF when there is none.
UINT8 FindNetworkControllerBelow(BusDevFn Bridge);

// Highest bus below Bridge whose device 0 function 0 answers; the bridge's
// secondary bus when none above it does.
UINT8 FindLastPopulatedBus(BusDevFn Bridge);
