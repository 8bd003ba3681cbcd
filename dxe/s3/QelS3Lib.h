// The S3 save-table library: its private record's life from creation (or
// adoption through token 580) to the lock when SMM is about to be locked and
// the close at the end of DXE, which hands the record to SMM.
#pragma once

#include "S3Records.h"
#include "uefi/SystemTable.h"

constexpr UINT32 kFatalS3TableSignature = 0x90672;
constexpr UINT32 kFatalS3TableBoundary = 0x90677;
constexpr UINT32 kFatalS3NoCommBuffer = 0x90821;
constexpr UINT32 kFatalS3LocateSmmCommunication = 0x90835;
constexpr UINT32 kFatalS3MmioConfigDisabled = 0x90869;
constexpr UINT32 kFatalS3RecordAllocation = 0x90875;
constexpr UINT32 kFatalS3BootScriptLockEvent = 0x90898;
constexpr UINT32 kFatalS3CloseTableEvent = 0x90915;

constexpr UINT32 kS3TableValid = 0;
constexpr UINT32 kS3TableInvalid = 7;

constexpr UINT32 kMmioConfigBaseMsr = 0xC0010058;

// The record in use; null until the initialisation succeeds.
extern QelS3LibPrivateData *mQelS3LibPrivateData;
// The record being set up, reachable by the lock callback while the
// initialisation is still creating events.
extern QelS3LibPrivateData *mQelS3LibRecordInSetUp;
extern EFI_EVENT mQelS3BootScriptLockEvent;
extern EFI_EVENT mQelS3CloseTableEvent;
extern VOID *mQelS3BootScriptLockRegistration;
// The MMIO configuration window as MSR 0xC0010058 describes it.
extern UINT64 mQelS3PciExpressBase;
extern UINT32 mQelS3PciExpressSize;

EFI_STATUS QelS3LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context);
VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context);
UINT32 QelS3LibCheckTable();
