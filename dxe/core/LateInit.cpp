// Late-init processing. On boards 12 and 14 the onboard network controllers
// must answer; a silent one resets the machine up to three times in a row
// (counted in CMOS). Then Setup items that the straps and the missing
// devices rule out are hidden.
#include "dxe/core/LateInit.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "arch/Seam.h"
#include "dxe/core/Driver.h"
#include "dxe/pci/PciLocator.h"

namespace {
constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 6;

constexpr UINT32 kIdentifier = 0x00;
constexpr UINT32 kSubsystem = 0x2C;
constexpr UINT32 kExpansionRom = 0x30;
constexpr UINT32 kSubsystemNeedsDevice3 = 0x0000091F;

const CHAR8 kSetupFormName[] = "Setup";

const UINT16 kStrap444Items[] = {1837, 1839, 1841, 1843, 1845, 1847, 1849};
const UINTN kLocatorTokens[4] = {PcdLanLocator1, PcdLanLocator2, PcdLanLocator3, PcdLanLocator4};
const UINT16 kAbsentDeviceItems[4] = {1816, 1820, 1822, 1824};

constexpr UINT16 kOptionItemA = 1816;
constexpr UINT16 kOptionItemB = 1817;
constexpr UINT16 kOptionItemC = 1818;

UINT32 BusIdentifier(UINT32 Bus) { return MmioRead32(PciConfigAddress(PciBusAddress(Bus), kIdentifier)); }

bool IsOptionAController(UINT32 Identifier) {
  return Identifier == 0x10FB8086 || Identifier == 0x15218086 || Identifier == 0x15338086;
}

VOID ClearResetCounter() {
  IoWrite8(kCmosIndexPort, kResetRetryCountIndex);
  IoWrite8(kCmosDataPort, 0);
}

// A required device is silent: reset while the counter is below the limit,
// otherwise clear it and let the boot go on without the device.
VOID RetryWithReset() {
  IoWrite8(kCmosIndexPort, kResetRetryCountIndex);
  UINT8 Counter = IoRead8(kCmosDataPort);
  if (Counter >= kResetRetryLimit) {
    ClearResetCounter();
    return;
  }
  IoWrite8(kCmosDataPort, (UINT8)(Counter + 1));
  IoWrite8(kResetControlPort, kFullReset);
  CpuDeadLoop();
}

VOID CheckOnboardDevices() {
  UINT8 Bus1 = FindNetworkControllerBelow(ResolvePciLocator(GetPcdInterface()->Get32(PcdLanLocator1)));
  if (BusIdentifier(Bus1) == 0xFFFFFFFF) {
    RetryWithReset();
    return;
  }
  if (MmioRead32(PciConfigAddress(PciBusAddress(Bus1), kSubsystem)) == kSubsystemNeedsDevice3) {
    UINT8 Bus3 = FindNetworkControllerBelow(ResolvePciLocator(GetPcdInterface()->Get32(PcdLanLocator3)));
    if (BusIdentifier(Bus3) == 0xFFFFFFFF) {
      RetryWithReset();
      return;
    }
  }
  ClearResetCounter();
}
} // namespace

VOID EFIAPI OnLateInitTrigger(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);

  SetupItemControlProtocol *SetupItems = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gSetupItemControlProtocolGuid, NULL, (VOID **)&SetupItems)) ||
      SetupItems == NULL) {
    return;
  }

  UINT8 BoardId = GetPcdInterface()->Get8(PcdBoardId);
  if (BoardId == 12 || BoardId == 14) {
    CheckOnboardDevices();
  }

  UINT8 Strap444 = GetPcdInterface()->Get8(PcdStrap444);
  if (Strap444 == 3 || Strap444 == 6) {
    for (UINT16 Item : kStrap444Items) {
      SetupItems->HideItem(kSetupFormName, Item);
    }
  }
  UINT8 Strap445 = GetPcdInterface()->Get8(PcdStrap445);
  if (Strap445 == 5) {
    SetupItems->HideItem(kSetupFormName, 1847);
    SetupItems->HideItem(kSetupFormName, 1849);
  } else if (Strap445 == 6) {
    SetupItems->HideItem(kSetupFormName, 1837);
  }

  for (UINT32 Index = 0; Index < 4; Index++) {
    BusDevFn Bridge = ResolvePciLocator(GetPcdInterface()->Get32(kLocatorTokens[Index]));
    UINT8 Bus = FindLastPopulatedBus(Bridge);
    UINT32 Identifier = BusIdentifier(Bus);
    if (Identifier == 0xFFFFFFFF) {
      SetupItems->HideItem(kSetupFormName, kAbsentDeviceItems[Index]);
    }
    if (Index != 0) {
      continue;
    }
    // Device 1 leaves exactly one of its three option items visible.
    UINT32 Rom = MmioRead32(PciConfigAddress(PciBusAddress(Bus), kExpansionRom));
    if (Rom != 0 && Rom != 0xFFFFFFFF) {
      SetupItems->HideItem(kSetupFormName, kOptionItemA);
      SetupItems->HideItem(kSetupFormName, kOptionItemB);
    } else if (IsOptionAController(Identifier)) {
      SetupItems->HideItem(kSetupFormName, kOptionItemB);
      SetupItems->HideItem(kSetupFormName, kOptionItemC);
    } else {
      SetupItems->HideItem(kSetupFormName, kOptionItemA);
      SetupItems->HideItem(kSetupFormName, kOptionItemC);
    }
  }
}
