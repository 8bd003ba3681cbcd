// The VPD-based MAC reader: finds a function's vital product data
// capability, reads the first 256 bytes of its VPD and decodes the MAC of a
// port from the text keywords held there.
#pragma once

#include "dxe/pci/PciLocator.h"
#include "uefi/Base.h"

constexpr UINT32 kVpdImageSize = 256;
// Reads of the VPD address register before a VPD read is given up as never
// completing.
constexpr UINT32 kVpdPollLimit = 4096;
// Capability list entries visited before the walk is given up as looping.
constexpr UINT32 kCapabilityWalkLimit = 48;

// Configuration offset of the VPD capability (ID 3) of the function, or 0
// when the list ends without one. The walk uses ports 0xCF8/0xCFC.
UINT8 FindVpdCapability(BusDevFn PciAddress);

// Writes the MAC of Port (1-4) from the function's VPD into Mac[0..5], or
// leaves Mac untouched when there is no VPD, the VPD does not answer, the
// port count does not admit Port or the port's keyword is missing.
VOID ReadMacFromVpd(BusDevFn PciAddress, UINT16 Port, UINT8 *Mac);

// Decodes the 12 hexadecimal characters at Image + Offset into Mac[0..5].
// Upper-case A-F and 0-9 convert to their values; any other character is
// used as its raw byte value.
VOID HexToMacBytes(UINT8 *Mac, const UINT8 *Image, UINT32 Offset);
