// PCI locators and the scans below a bridge. All configuration access goes
// through the ECAM window; the root complex's bus ranges are read through the
// indirect register window of 0:0.0.
#include "dxe/pci/PciLocator.h"

#include "arch/Seam.h"

namespace {
// Indirect register window in the configuration space of 0:0.0.
constexpr UINT32 kIndirectControl = 0xC0;
constexpr UINT32 kIndirectAddress = 0xC4;
constexpr UINT32 kIndirectData = 0xC8;
// Bus range of root complex n: base bus in bits 23:16, limit in 31:24.
constexpr UINT32 kRootComplexBusRange = 0x1C0A0;

constexpr UINT32 kSecondaryBus = 0x19;
constexpr UINT32 kSubordinateBus = 0x1A;
constexpr UINT32 kBaseClass = 0x0B;
constexpr UINT8 kNetworkControllerClass = 0x02;
} // namespace

BusDevFn ResolvePciLocator(UINT32 Locator) {
  UINT32 Index = (Locator >> 14) & 0x3;
  UINT32 Offset = (Locator >> 8) & 0x3F;
  UINT32 DevFn = Locator & 0xFF;

  MmioWrite32(PciConfigAddress(0, kIndirectControl), 0);
  MmioWrite32(PciConfigAddress(0, kIndirectAddress), kRootComplexBusRange + 4 * Index);
  UINT32 Range = MmioRead32(PciConfigAddress(0, kIndirectData));

  UINT32 Base = (Range >> 16) & 0xFF;
  UINT32 Limit = (Range >> 24) & 0xFF;
  UINT32 Bus = Base + Offset > Limit ? 0 : Base + Offset;
  return (BusDevFn)(Bus * 256 + DevFn);
}

UINT8 FindNetworkControllerBelow(BusDevFn Bridge) {
  UINT8 Secondary = MmioRead8(PciConfigAddress(Bridge, kSecondaryBus));
  UINT8 Subordinate = MmioRead8(PciConfigAddress(Bridge, kSubordinateBus));
  if (Secondary == 0xFF && Subordinate == 0xFF) {
    return 0xFF;
  }
  // The counter is wider than a bus number so that a subordinate bus of 255
  // still ends the scan.
  for (UINT32 Bus = Secondary; Bus <= Subordinate; Bus++) {
    if (MmioRead8(PciConfigAddress(PciBusAddress(Bus), kBaseClass)) == kNetworkControllerClass) {
      return (UINT8)Bus;
    }
  }
  return 0xFF;
}

UINT8 FindLastPopulatedBus(BusDevFn Bridge) {
  UINT8 Secondary = MmioRead8(PciConfigAddress(Bridge, kSecondaryBus));
  UINT8 Subordinate = MmioRead8(PciConfigAddress(Bridge, kSubordinateBus));
  UINT8 Bus = Subordinate;
  while (Bus > Secondary && MmioRead8(PciConfigAddress(PciBusAddress(Bus), 0x00)) == 0xFF) {
    Bus--;
  }
  return Bus;
}
