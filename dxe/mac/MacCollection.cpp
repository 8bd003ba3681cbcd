// MAC collection by network controller family for the board hooks protocol.
#include "dxe/mac/MacCollection.h"

#include "PcdTokens.h"
#include "arch/Seam.h"
#include "dxe/access/Access.h"
#include "dxe/core/Driver.h"
#include "dxe/mac/Vpd.h"

namespace {
constexpr UINT8 kBoardWithoutMacs = 8;
constexpr UINT8 kBoardWithSharedVpd = 7;
constexpr UINT32 kIdentifier = 0x00;
constexpr UINT32 kCommand = 0x04;
constexpr UINT8 kMemorySpaceAndBusMaster = 0x06;
constexpr UINT32 kBar0 = 0x10;
constexpr UINT32 kBar0High = 0x14;

// Offsets into BAR 0 memory: the port-address family takes 4 bytes at the low register and 2 at
// the high one, the default family 6 bytes at the receive address.
constexpr UINT32 kPortAddressLow = 0x1E2120;
constexpr UINT32 kPortAddressHigh = 0x1E2140;
constexpr UINT32 kReceiveAddress = 0x5400;

enum MacFamily {
  FamilyVpd,
  FamilyConfigBytes1,
  FamilyConfigBytes2,
  FamilyConfigBytes3,
  FamilyPortAddressRegister,
  FamilyDefault,
};

// The low 16 bits of Identifier are the vendor; the two exact identifiers are tested before the
// vendor-wide rule, so 0x165F14E4 yields FamilyConfigBytes1, not FamilyConfigBytes3.
MacFamily FamilyOf(UINT32 Identifier) {
  UINT16 Vendor = (UINT16)Identifier;
  if (Vendor == 0x15B3) {
    return FamilyVpd;
  }
  if (Identifier == 0x165F14E4) {
    return FamilyConfigBytes1;
  }
  if (Identifier == 0x16D814E4) {
    return FamilyConfigBytes2;
  }
  if (Vendor == 0x14E4) {
    return FamilyConfigBytes3;
  }
  switch (Identifier) {
  case 0x15728086:
  case 0x15898086:
  case 0x158B8086:
  case 0x15FF8086:
  case 0x104E8086:
    return FamilyPortAddressRegister;
  default:
    return FamilyDefault;
  }
}

// The configuration registers each configuration-byte family reads, MAC
// byte 0 first.
const UINT8 kConfigBytes1[6] = {0x45, 0x44, 0x43, 0x42, 0x41, 0x40};
const UINT8 kConfigBytes23[6] = {0x47, 0x46, 0x45, 0x42, 0x41, 0x40};

VOID ReadConfigBytes(BusDevFn PciAddress, const UINT8 *Registers, UINT8 *Slot) {
  for (UINT32 Index = 0; Index < 6; Index++) {
    // Register numbers are relative to 0x100, so entry 0x45 is read at configuration offset 0x145.
    Slot[Index] = MmioRead8(PciConfigAddress(PciAddress, 0x100 + Registers[Index]));
  }
}

// The memory base that BAR 0 decodes, or 0 when BAR 0 cannot hold the MAC
// registers: an I/O BAR, or a memory BAR that was never assigned (0 or all
// ones once the flag bits are cleared).
UINT64 Bar0MemoryBase(BusDevFn PciAddress) {
  UINT32 Low = MmioRead32(PciConfigAddress(PciAddress, kBar0));
  if ((Low & 0x1) != 0) {
    return 0;
  }
  UINT64 Base;
  UINT64 AllOnes;
  // Type bits 10 mark a 64-bit BAR, whose upper half sits in the next register; an unassigned
  // 32-bit BAR reading 0xFFFFFFFF masks to 0xFFFFFFF0 and yields 0.
  if ((Low & 0x6) == 0x4) {
    Base = ((UINT64)MmioRead32(PciConfigAddress(PciAddress, kBar0High)) << 32) | Low;
    AllOnes = 0xFFFFFFFFFFFFFFF0ull;
  } else {
    Base = Low;
    AllOnes = 0xFFFFFFF0ull;
  }
  Base &= ~(UINT64)0xF;
  return Base == AllOnes ? 0 : Base;
}

// Device 0 function 0 of the highest populated bus below the bridge that the
// locator names. False when the locator resolves to 0: no such device.
bool LocateDeviceBus(UINTN LocatorToken, BusDevFn *Bus) {
  BusDevFn Bridge = ResolvePciLocator(GetPcdInterface()->Get32(LocatorToken));
  if (Bridge == 0) {
    return false;
  }
  *Bus = PciBusAddress(FindLastPopulatedBus(Bridge));
  return true;
}

const UINTN kListBLocators[3] = {PcdLanLocator2, PcdLanLocator3, PcdLanLocator4};
} // namespace

EFI_STATUS AppendDeviceMac(UINT8 DeviceNumber, BusDevFn PciAddress, UINT8 *List) {
  UINT32 Identifier = MmioRead32(PciConfigAddress(PciAddress, kIdentifier));
  if (Identifier == 0xFFFFFFFF) {
    return EFI_SUCCESS;
  }
  // The count rises before any MAC is read, so an answering device is listed even when its source
  // gives nothing, leaving a zeroed entry; entry n starts at byte 1 + 6 * (n - 1), the second at
  // byte 7.
  List[0] = (UINT8)(List[0] + 1);
  UINT8 *Slot = List + (UINT8)(1 + 6 * (UINT8)(List[0] - 1));
  MacFamily Family = FamilyOf(Identifier);
  MemFill(Slot, 6, 0);

  UINTN Command = PciConfigAddress(PciAddress, kCommand);
  // Memory decoding and bus mastering are switched on by a read-modify-write of the low command
  // byte before any BAR access.
  MmioWrite8(Command, (UINT8)(MmioRead8(Command) | kMemorySpaceAndBusMaster));

  switch (Family) {
  case FamilyPortAddressRegister: {
    UINT64 Base = Bar0MemoryBase(PciAddress);
    if (Base != 0) {
      MemCopy(Slot, (const VOID *)(UINTN)(Base + kPortAddressLow), 4);
      MemCopy(Slot + 4, (const VOID *)(UINTN)(Base + kPortAddressHigh), 2);
    }
    break;
  }
  case FamilyDefault: {
    UINT64 Base = Bar0MemoryBase(PciAddress);
    if (Base != 0) {
      MemCopy(Slot, (const VOID *)(UINTN)(Base + kReceiveAddress), 6);
    }
    break;
  }
  case FamilyConfigBytes1:
    ReadConfigBytes(PciAddress, kConfigBytes1, Slot);
    break;
  case FamilyConfigBytes2:
    ReadConfigBytes(PciAddress, kConfigBytes23, Slot);
    if (DeviceNumber == 2) {
      // Device 2 is always the first entry of its list: its last MAC byte.
      List[6] = (UINT8)(List[6] + 1);
    }
    break;
  case FamilyConfigBytes3:
    ReadConfigBytes(PciAddress, kConfigBytes23, Slot);
    // Adds the low three address bits, the function number that GetOnboardMacAddresses ORs in, to
    // the last byte: with function 2 a last byte of 0x10 becomes 0x12.
    Slot[5] = (UINT8)(Slot[5] + (PciAddress & 0x7));
    break;
  case FamilyVpd: {
    UINT32 PortCount = GetPcdInterface()->Get8(PcdLanPortCount);
    // Device 1 and device PortCount + 1 read VPD port 1, the rest port 2: with PortCount 2, device
    // 3 takes port 1 and devices 2 and 4 port 2.
    UINT16 Port = (DeviceNumber == 1 || (UINT32)DeviceNumber == PortCount + 1) ? 1 : 2;
    ReadMacFromVpd(PciAddress, Port, Slot);
    if (GetPcdInterface()->Get8(PcdBoardId) != kBoardWithSharedVpd) {
      break;
    }
    // On this board the controller behind the first locator holds the
    // addresses of every port.
    BusDevFn Bridge = ResolvePciLocator(GetPcdInterface()->Get32(PcdLanLocator1));
    // Here DeviceNumber is the port; a port that the shared image lacks leaves the MAC from the
    // first read in Slot.
    ReadMacFromVpd(PciBusAddress(FindLastPopulatedBus(Bridge)), DeviceNumber, Slot);
    break;
  }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetOnboardMacAddresses(UINT8 *First, UINT8 *Second) {
  UINT8 BoardId = GetPcdInterface()->Get8(PcdBoardId);
  // List A is cleared before the board check, so a board without MACs still reports a count of 0.
  UINT8 *ListA = First + 3;
  ListA[0] = 0;
  if (BoardId == kBoardWithoutMacs) {
    return EFI_SUCCESS;
  }

  BusDevFn Bus = 0;
  if (LocateDeviceBus(PcdLanLocator1, &Bus)) {
    AppendDeviceMac(1, Bus, ListA);
  }

  UINT8 *ListB = Second;
  ListB[0] = 0;
  // Devices 2-4 take locators 2-4 in order; an unresolved locator skips the device, so list B
  // packs its entries without gaps.
  for (UINT8 DeviceNumber = 2; DeviceNumber <= 4; DeviceNumber++) {
    if (!LocateDeviceBus(kListBLocators[DeviceNumber - 2], &Bus)) {
      continue;
    }
    UINT8 Function = 0;
    UINT8 PortCount = GetPcdInterface()->Get8(PcdLanPortCount);
    // With 4 ports devices 2, 3 and 4 use functions 1, 2 and 3; with 2 or 3 ports device 3 falls
    // back to function 0 and devices 2 and 4 use function 1; with fewer, all use 0.
    if (DeviceNumber == 2) {
      Function = PortCount >= 2 ? 1 : 0;
    } else if (DeviceNumber == 3) {
      Function = PortCount >= 4 ? 2 : 0;
    } else if (PortCount >= 4) {
      Function = 3;
    } else {
      PortCount = GetPcdInterface()->Get8(PcdLanPortCount);
      Function = PortCount >= 2 ? 1 : 0;
    }
    AppendDeviceMac(DeviceNumber, (BusDevFn)(Bus | Function), ListB);
  }

  gBS->Stall(1000);
  return EFI_SUCCESS;
}
