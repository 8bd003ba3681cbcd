// Heap buffer registry: copies each valid heap buffer HOB into a node of a
// list in pool memory, publishes the list through HeapBufferListProtocol and
// answers lookups by handle.
#include "dxe/heap/HeapRegistry.h"

#include "BoardGuids.h"
#include "dxe/access/Access.h"
#include "dxe/core/Driver.h"
#include "dxe/debug/FatalErrorHalt.h"

VOID *mHobList;
HeapBufferListInterface mHeapBufferListInterface;
LIST_ENTRY *mActiveHeapBufferList;

namespace {
constexpr UINTN kNodeHeaderSize = sizeof(HeapBufferNode);

// The HOB walk gives up after this many HOBs: a list without its end HOB
// must not keep the walk going through the rest of memory.
constexpr UINTN kMaxHobs = 0x100000;
} // namespace

VOID *LocateHobList() {
  if (mHobList != NULL) {
    return mHobList;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (GuidEqual(gST->ConfigurationTable[Index].VendorGuid, gEfiHobListGuid)) {
      mHobList = gST->ConfigurationTable[Index].VendorTable;
      return mHobList;
    }
  }
  return NULL;
}

EFI_STATUS AddHeapBufferNode(const HeapBufferHeader *Header, HeapBufferNode **Node) {
  VOID *Buffer = NULL;
  UINT64 NodeSize = (UINT64)Header->Size + kNodeHeaderSize;
  if (Header->PoolKind == kHeapBufferRuntimePool) {
    if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, (UINTN)NodeSize, &Buffer))) {
      Buffer = NULL;
      FatalErrorHalt(kFatalHeapRuntimeNode);
    }
  } else if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, (UINTN)NodeSize, &Buffer))) {
    Buffer = NULL;
    FatalErrorHalt(kFatalHeapBootNode);
  }
  if (Buffer == NULL) {
    return EFI_UNSUPPORTED;
  }
  HeapBufferNode *NewNode = (HeapBufferNode *)Buffer;
  *Node = NewNode;
  MemCopy(&NewNode->Header, Header, sizeof(HeapBufferHeader));

  LIST_ENTRY *Head = mActiveHeapBufferList;
  NewNode->Link.ForwardLink = Head;
  NewNode->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &NewNode->Link;
  Head->BackLink = &NewNode->Link;
  return EFI_SUCCESS;
}

VOID RegisterHeapBufferHobs() {
  const UINT8 *Hob = (const UINT8 *)LocateHobList();
  if (Hob == NULL) {
    return;
  }
  for (UINTN Count = 0; Count < kMaxHobs; Count++) {
    // HOBs are copied out before they are read: a HOB whose length is not a
    // multiple of 8 leaves the next one unaligned.
    EFI_HOB_GUID_TYPE GuidHob;
    MemCopy(&GuidHob, Hob, sizeof(EFI_HOB_GENERIC_HEADER));
    const EFI_HOB_GENERIC_HEADER &Header = GuidHob.Header;
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }
    // A HOB of length 0 would make the walk stand still for ever, and one
    // shorter than its own header cannot be read safely: the list is broken
    // here, so the walk ends.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header.HobLength >= kHeapBufferHobPayloadOffset) {
      HeapBufferHeader Buffer;
      MemCopy(&GuidHob, Hob, sizeof(EFI_HOB_GUID_TYPE));
      MemCopy(&Buffer, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(HeapBufferHeader));
      // The payload must lie inside its HOB; a larger Size would copy bytes
      // of whatever follows.
      BOOLEAN Fits = Buffer.Size <= (UINT32)Header.HobLength - kHeapBufferHobPayloadOffset;
      if (GuidEqual(GuidHob.Name, gHeapBufferHobGuid) && Buffer.Signature == kHeapBufferSignature &&
          Buffer.Active == 1 && Fits) {
        HeapBufferNode *Node = NULL;
        if (!EFI_ERROR(AddHeapBufferNode(&Buffer, &Node)) && Buffer.Size != 0) {
          MemCopy((UINT8 *)Node + kNodeHeaderSize, Hob + kHeapBufferHobPayloadOffset, Buffer.Size);
        }
      }
    }
    Hob += Header.HobLength;
  }
}

UINT32 FindHeapBuffer(HeapBufferRequest *Request) {
  LIST_ENTRY *Head = mActiveHeapBufferList;
  if (Head != NULL) {
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      HeapBufferNode *Node = (HeapBufferNode *)Link;
      if (Node->Header.Handle == Request->Handle && Node->Header.Signature == kHeapBufferSignature) {
        Request->Pointer = (UINT8 *)Node + kNodeHeaderSize;
        Request->Size = Node->Header.Size;
        return kHeapBufferFound;
      }
    }
  }
  Request->Size = 0;
  Request->Pointer = NULL;
  return kHeapBufferNotFound;
}

VOID SetUpHeapBufferList() {
  LocateHobList();
  HeapBufferListInterface *Existing = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gHeapBufferListProtocolGuid, NULL, (VOID **)&Existing))) {
    mActiveHeapBufferList = &Existing->ListHead;
    return;
  }
  mHeapBufferListInterface.Revision = 1;
  mHeapBufferListInterface.ListHead.ForwardLink = &mHeapBufferListInterface.ListHead;
  mHeapBufferListInterface.ListHead.BackLink = &mHeapBufferListInterface.ListHead;
  mActiveHeapBufferList = &mHeapBufferListInterface.ListHead;
  RegisterHeapBufferHobs();
  EFI_HANDLE Handle = NULL;
  if (gBS->InstallProtocolInterface(&Handle, &gHeapBufferListProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &mHeapBufferListInterface) != EFI_SUCCESS) {
    FatalErrorHalt(kFatalHeapListInstall);
  }
}
