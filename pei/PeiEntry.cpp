// The PEI module's entry point, its board hooks PPI and the routines through
// which it finds the PEI services and the PCD PPI. Everything here is either
// constant data of the image or lives on the stack: the image executes in
// place and must not write to itself.
#include "pei/BoardConfigPei.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "Seam.h"

namespace {

constexpr CHAR16 kSetupVariableName[] = u"Setup";
constexpr UINT64 kSetupOptionSet = 0xFF;

// Slot 0: the board has no need for the feature the caller asks about.
BOOLEAN EFIAPI PeiHookReturnFalse(VOID) { return FALSE; }

// Slot 3: the fixed 4-byte record (45 1B 01 01) and the flag that go with this
// board. The caller's two pointers are trusted as they are.
EFI_STATUS EFIAPI PeiHookFillRecord(VOID *Unused1, VOID *Unused2, UINT8 *Record, UINT8 *Flag) {
  Record[0] = 0x45;
  Record[1] = 0x1B;
  Record[2] = 0x01;
  Record[3] = 0x01;
  *Flag = 1;
  return EFI_SUCCESS;
}

// Slot 4: the board has the feature the caller asks about.
BOOLEAN EFIAPI PeiHookReturnTrue(VOID) { return TRUE; }

} // namespace

const BoardHooksPpi mBoardHooksPpi = {
    PeiHookReturnFalse, NULL, NULL, PeiHookFillRecord, PeiHookReturnTrue, {NULL, NULL, NULL, NULL, NULL},
};

const EFI_PEI_NOTIFY_DESCRIPTOR mStrapNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gBoardI2cPpiGuid,
    DetectBoardStraps,
};

const EFI_PEI_NOTIFY_DESCRIPTOR mChannelNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gChannelProgramPpiGuid,
    HandOffChannelTables,
};

const EFI_PEI_SERVICES **GetPeiServicesFromIdt(VOID) {
  // The PEI core keeps its services pointer in the pointer-sized word right
  // below the IDT.
  UINTN IdtBase = CpuReadIdtBase();
  return *(const EFI_PEI_SERVICES ***)(IdtBase - sizeof(UINTN));
}

EFI_STATUS LocatePeiPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, VOID **Ppi) {
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, Ppi);
}

PCD_PPI *GetPcdPpi(VOID) {
  VOID *Ppi = NULL;
  LocatePeiPpi(GetPeiServicesFromIdt(), &gPcdPpiGuid, &Ppi);
  return (PCD_PPI *)Ppi;
}

UINT8 SetPcd8(UINTN TokenNumber, UINT8 Value) {
  PCD_PPI *Pcd = GetPcdPpi();
  if (Pcd != NULL) {
    Pcd->Set8(TokenNumber, Value);
  }
  return Value;
}

extern "C" EFI_STATUS EFIAPI BoardConfigPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices) {
  (*PeiServices)->NotifyPpi(PeiServices, &mStrapNotifyDescriptor);
  (*PeiServices)->NotifyPpi(PeiServices, &mChannelNotifyDescriptor);

  EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = NULL;
  EFI_STATUS Status =
      LocatePeiPpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, (VOID **)&Variables);
  if (!EFI_ERROR(Status) && Variables != NULL) {
    // Cleared first: a Setup variable shorter than the buffer leaves the rest
    // zero, so an option it does not hold reads as not set.
    UINT8 Setup[kSetupBufferSize];
    for (UINTN Index = 0; Index < kSetupBufferSize; Index++) {
      Setup[Index] = 0;
    }
    UINTN Size = kSetupBufferSize;
    Status = Variables->GetVariable(Variables, kSetupVariableName, &gSetupVariableGuid, NULL, &Size, Setup);
    if (!EFI_ERROR(Status) && Setup[kSetupOptionOffset] != 0) {
      PCD_PPI *Pcd = GetPcdPpi();
      if (Pcd != NULL) {
        Pcd->Set64(PcdSetupOption499, kSetupOptionSet);
      }
    }
  }

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  Status = (*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), (VOID **)&Descriptor);
  if (EFI_ERROR(Status) || Descriptor == NULL) {
    return EFI_SUCCESS;
  }
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &gBoardHooksPpiGuid;
  Descriptor->Ppi = (VOID *)&mBoardHooksPpi;
  (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  return EFI_SUCCESS;
}
