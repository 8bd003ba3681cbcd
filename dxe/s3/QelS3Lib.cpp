// The S3 save-table library. Table entries are written by other modules; this
// library only creates or adopts the record, marks it locked, and at the end
// of DXE checks and terminates the table and passes the record to SMM.
#include "dxe/s3/QelS3Lib.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "dxe/access/Access.h"
#include "dxe/core/Driver.h"
#include "dxe/debug/DebugPrint.h"
#include "dxe/debug/FatalErrorHalt.h"
#include "uefi/Smm.h"

QelS3LibPrivateData *mQelS3LibPrivateData;
QelS3LibPrivateData *mQelS3LibRecordInSetUp;
EFI_EVENT mQelS3BootScriptLockEvent;
EFI_EVENT mQelS3CloseTableEvent;
VOID *mQelS3BootScriptLockRegistration;
UINT64 mQelS3PciExpressBase;
UINT32 mQelS3PciExpressSize;

namespace {
// The record the callbacks act on: the one in use, or the one whose
// initialisation is signalling its events right now.
QelS3LibPrivateData *CurrentRecord() {
  return mQelS3LibPrivateData != NULL ? mQelS3LibPrivateData : mQelS3LibRecordInSetUp;
}
} // namespace

EFI_STATUS QelS3LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 Existing = GetPcdInterface()->Get64(PcdS3PrivateDataPointer);

  UINT64 MmioConfig = MsrRead(kMmioConfigBaseMsr);
  if ((MmioConfig & 1) == 0) {
    FatalErrorHalt(kFatalS3MmioConfigDisabled);
  } else {
    mQelS3PciExpressBase = MmioConfig & ~(UINT64)0xFFFFF;
    mQelS3PciExpressSize = (UINT32)(((UINT64)1 << ((MmioConfig >> 2) & 0xF)) << 20);
  }

  if (Existing != 0) {
    // Another module made the record and drives its lock and close.
    mQelS3LibPrivateData = (QelS3LibPrivateData *)(UINTN)Existing;
    return EFI_SUCCESS;
  }

  DebugPrint(DEBUG_S3, "QelS3LibPrivateData allocation\n");
  QelS3LibPrivateData *Record = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, sizeof(QelS3LibPrivateData), (VOID **)&Record)) ||
      Record == NULL) {
    Record = NULL;
    FatalErrorHalt(kFatalS3RecordAllocation);
    DebugPrint(DEBUG_S3, "QelS3LibPrivateData allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  MemZero(Record, sizeof(QelS3LibPrivateData));
  Record->Table = NULL;
  Record->Locked = 0;
  Record->Closed = 0;
  GetPcdInterface()->Set64(PcdS3PrivateDataPointer, (UINT64)(UINTN)Record);

  // The lock callback runs at once from the signal below when the
  // ready-to-lock protocol is already installed; it must find this record.
  mQelS3LibRecordInSetUp = Record;

  EFI_EVENT LockEvent = NULL;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveBootScriptLockCallBack, NULL, &LockEvent);
  if (LockEvent != NULL) {
    gBS->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, LockEvent, &mQelS3BootScriptLockRegistration);
    gBS->SignalEvent(LockEvent);
  }
  mQelS3BootScriptLockEvent = LockEvent;
  if (LockEvent == NULL) {
    mQelS3LibRecordInSetUp = NULL;
    FatalErrorHalt(kFatalS3BootScriptLockEvent);
    DebugPrint(DEBUG_S3, "QelS3SaveLib create BootScriptLock Event fail\n");
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QelS3SaveCloseTableCallBack, NULL,
                                         &gEfiEndOfDxeEventGroupGuid, &mQelS3CloseTableEvent);
  if (Status != EFI_SUCCESS) {
    FatalErrorHalt(kFatalS3CloseTableEvent);
    if (EFI_ERROR(Status)) {
      mQelS3LibRecordInSetUp = NULL;
      DebugPrint(DEBUG_S3, "QelS3SaveLib create CloseTable Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }

  mQelS3LibPrivateData = Record;
  mQelS3LibRecordInSetUp = NULL;
  return EFI_SUCCESS;
}

VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return; // stays registered for the installation
  }
  QelS3LibPrivateData *Record = CurrentRecord();
  if (Record == NULL) {
    // The initialisation failed and published no record of its own: nothing
    // to lock. The event is kept, so the callback stays harmless.
    return;
  }
  if (Event != NULL) {
    gBS->CloseEvent(Event);
  }
  Record->Locked = 1;
}

UINT32 QelS3LibCheckTable() {
  const UINT8 *Table = (const UINT8 *)mQelS3LibPrivateData->Table;
  const S3SaveTableHeader *Header = (const S3SaveTableHeader *)Table;
  if (Header->Signature != kS3SaveTableSignature) {
    FatalErrorHalt(kFatalS3TableSignature);
    DebugPrint(DEBUG_S3, "QelS3Lib table Signature check fail\n");
    return kS3TableInvalid;
  }
  UINT32 EndMarker;
  MemCopy(&EndMarker, Table + Header->EndMarkerOffset, sizeof EndMarker);
  if (EndMarker != kS3SaveTableEndMarker) {
    FatalErrorHalt(kFatalS3TableBoundary);
    DebugPrint(DEBUG_S3, "QelS3Lib table boundary check fail\n");
    return kS3TableInvalid;
  }
  return kS3TableValid;
}

VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context) {
  if (Event != NULL) {
    gBS->CloseEvent(Event);
  }
  DebugPrint(DEBUG_S3, "QelS3SaveCloseTableCallBack\n");
  QelS3LibPrivateData *Record = mQelS3LibPrivateData;
  if (Record == NULL || Record->Table == NULL) {
    DebugPrint(DEBUG_S3, "mQelS3LibPrivateData is NULL\n");
    return;
  }
  if (QelS3LibCheckTable() != kS3TableValid) {
    return;
  }
  UINT8 *Table = (UINT8 *)Record->Table;
  UINT16 Terminator = kS3SaveTableTerminator;
  MemCopy(Table + Record->Table->TerminatorOffset, &Terminator, sizeof Terminator);

  UINT64 BufferAddress = GetPcdInterface()->Get64(PcdS3CommBuffer);
  if (BufferAddress == 0) {
    FatalErrorHalt(kFatalS3NoCommBuffer);
    return;
  }
  S3SaveCommMessage *Message = (S3SaveCommMessage *)(UINTN)BufferAddress;
  MemZero(Message, sizeof(S3SaveCommMessage));
  Message->HeaderGuid = gS3SaveCommGuid;
  Message->MessageLength = kS3SaveCommDataLength;
  Message->RequestCode = kS3SaveCommRequestClose;
  Message->PrivateData = (UINT64)(UINTN)Record;

  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **)&SmmCommunication);
  if (Status != EFI_SUCCESS) {
    FatalErrorHalt(kFatalS3LocateSmmCommunication);
  }
  if (SmmCommunication == NULL) {
    DebugPrint(DEBUG_S3, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  UINTN Size = sizeof(S3SaveCommMessage);
  SmmCommunication->Communicate(SmmCommunication, Message, &Size);

  Record->Closed = 1;
  gBS->FreePool(Record->Table);
}
