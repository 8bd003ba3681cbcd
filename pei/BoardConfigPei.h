// The board's PEI module: its entry point, the two notify functions it
// registers, and the routines through which it reaches the PEI services and
// writes PCD tokens. The module keeps no data of its own: the image runs in
// place from flash.
#pragma once

#include "BoardPpis.h"
#include "uefi/Pcd.h"
#include "uefi/Pei.h"

// Size of the buffer the entry point reads the Setup variable into, and the
// one byte of it that the module looks at.
constexpr UINTN kSetupBufferSize = 4028;
constexpr UINTN kSetupOptionOffset = 3999;

extern "C" EFI_STATUS EFIAPI BoardConfigPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

// Notify functions: strap detection when the board I2C PPI is installed, the
// channel table hand-off when the channel program PPI is installed.
EFI_STATUS EFIAPI DetectBoardStraps(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    VOID *Ppi);
EFI_STATUS EFIAPI HandOffChannelTables(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       VOID *Ppi);

// The PEI services pointer that the PEI core keeps in the word just below the
// interrupt descriptor table.
const EFI_PEI_SERVICES **GetPeiServicesFromIdt(VOID);

// The first instance of the PPI named by Guid, through the PEI services'
// LocatePpi; *Ppi is left as it was when there is none. One routine for every
// lookup keeps the image small.
EFI_STATUS LocatePeiPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, VOID **Ppi);

// The PCD PPI, located afresh on every call; NULL when the platform has none.
PCD_PPI *GetPcdPpi(VOID);

// Writes an 8-bit token through the PCD PPI and returns Value. Without a PCD
// PPI nothing is written.
UINT8 SetPcd8(UINTN TokenNumber, UINT8 Value);

// The constant parts of the module that other code may look at: the board
// hooks interface and the two notify registrations.
extern const BoardHooksPpi mBoardHooksPpi;
extern const EFI_PEI_NOTIFY_DESCRIPTOR mStrapNotifyDescriptor;
extern const EFI_PEI_NOTIFY_DESCRIPTOR mChannelNotifyDescriptor;
