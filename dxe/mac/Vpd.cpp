// VPD-based MAC reader for the controllers that keep their port addresses as
// text keywords in their vital product data.
#include "dxe/mac/Vpd.h"

#include "arch/Seam.h"

namespace {
constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;
constexpr UINT32 kConfigEnable = 0x80000000;
constexpr UINT32 kCapabilitiesPointer = 0x34;
// Capabilities live above the standard header; a pointer below it (0
// included) ends the list.
constexpr UINT32 kFirstCapabilityOffset = 0x40;
constexpr UINT8 kVpdCapabilityId = 3;
constexpr UINT16 kVpdComplete = 0x8000;

constexpr UINT32 kMacKeywordLength = 12;
constexpr UINT32 kPortCountKeywordLength = 1;

UINT32 ReadConfigThroughPorts(BusDevFn PciAddress, UINT32 Register) {
  IoWrite32(kConfigAddressPort, kConfigEnable | ((UINT32)PciAddress << 8) | Register);
  return IoRead32(kConfigDataPort);
}

UINT8 HexValue(UINT8 Character) {
  if (Character >= '0' && Character <= '9') {
    return (UINT8)(Character - '0');
  }
  if (Character >= 'A' && Character <= 'F') {
    return (UINT8)(Character - 'A' + 10);
  }
  return Character;
}

// Reads the 256-byte image four bytes at a time. False when a read does not
// complete within the poll limit.
bool ReadVpdImage(BusDevFn PciAddress, UINT8 Capability, UINT8 *Image) {
  UINTN AddressRegister = PciConfigAddress(PciAddress, (UINT32)Capability + 2);
  UINTN DataRegister = PciConfigAddress(PciAddress, (UINT32)Capability + 4);
  for (UINT32 VpdAddress = 0; VpdAddress < kVpdImageSize; VpdAddress += 4) {
    MmioWrite16(AddressRegister, (UINT16)VpdAddress);
    UINT32 Polls = 0;
    while ((MmioRead16(AddressRegister) & kVpdComplete) == 0) {
      if (++Polls >= kVpdPollLimit) {
        return false;
      }
    }
    UINT32 Data = MmioRead32(DataRegister);
    for (UINT32 Byte = 0; Byte < 4; Byte++) {
      Image[VpdAddress + Byte] = (UINT8)(Data >> (8 * Byte));
    }
  }
  return true;
}
} // namespace

UINT8 FindVpdCapability(BusDevFn PciAddress) {
  UINT32 Register = kCapabilitiesPointer;
  // One read for the capabilities pointer, then one per list entry; the
  // bound ends a list that points back into itself.
  for (UINT32 Step = 0; Step <= kCapabilityWalkLimit; Step++) {
    UINT32 Data = ReadConfigThroughPorts(PciAddress, Register);
    UINT32 Next;
    if (Register == kCapabilitiesPointer) {
      Next = Data & 0xFF;
    } else if ((Data & 0xFF) == kVpdCapabilityId) {
      return (UINT8)Register;
    } else {
      Next = (Data >> 8) & 0xFF;
    }
    if (Next < kFirstCapabilityOffset) {
      return 0;
    }
    Register = Next;
  }
  return 0;
}

VOID HexToMacBytes(UINT8 *Mac, const UINT8 *Image, UINT32 Offset) {
  for (UINT32 Index = 0; Index < 6; Index++) {
    UINT8 High = HexValue(Image[Offset + 2 * Index]);
    UINT8 Low = HexValue(Image[Offset + 2 * Index + 1]);
    Mac[Index] = (UINT8)((UINT8)(High << 4) | Low);
  }
}

VOID ReadMacFromVpd(BusDevFn PciAddress, UINT16 Port, UINT8 *Mac) {
  UINT8 Capability = FindVpdCapability(PciAddress);
  if (Capability == 0) {
    return;
  }
  UINT8 Image[kVpdImageSize];
  if (!ReadVpdImage(PciAddress, Capability, Image)) {
    return;
  }

  // A raw search for keyword headers ('V', name, length); the occurrence at
  // the highest position wins. A keyword whose data would run past the image
  // is not recognised. A data offset of 0 means "not found": real data
  // starts 3 bytes after its header.
  UINT32 PortCount = 0;
  UINT32 MacOffset[4] = {0, 0, 0, 0};
  for (UINT32 Position = 0; Position + 3 <= kVpdImageSize; Position++) {
    if (Image[Position] != 'V') {
      continue;
    }
    UINT8 Name = Image[Position + 1];
    UINT8 Length = Image[Position + 2];
    UINT32 Data = Position + 3;
    if (Name == 'A' && Length == kPortCountKeywordLength && Data + kPortCountKeywordLength <= kVpdImageSize) {
      PortCount = (UINT32)Image[Data] - 0x30;
    } else if (Name >= '2' && Name <= '5' && Length == kMacKeywordLength &&
               Data + kMacKeywordLength <= kVpdImageSize) {
      MacOffset[Name - '2'] = Data;
    }
  }

  if (Port < 1 || Port > 4 || PortCount < Port) {
    return;
  }
  if (MacOffset[Port - 1] == 0) {
    return;
  }
  HexToMacBytes(Mac, Image, MacOffset[Port - 1]);
}
