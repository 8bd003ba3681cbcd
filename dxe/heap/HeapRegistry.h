// The heap buffer registry: buffers handed over from PEI in GUID-extension
// HOBs, copied into a list shared with other drivers through a protocol and
// looked up by handle.
#pragma once

#include "HeapBuffer.h"
#include "uefi/Hob.h"

constexpr UINT32 kFatalHeapListInstall = 0x70268;
constexpr UINT32 kFatalHeapRuntimeNode = 0x70177;
constexpr UINT32 kFatalHeapBootNode = 0x70180;

constexpr UINT32 kHeapBufferFound = 0;
constexpr UINT32 kHeapBufferNotFound = 2;

extern VOID *mHobList;
extern HeapBufferListInterface mHeapBufferListInterface;
extern LIST_ENTRY *mActiveHeapBufferList;

// Start-up step: adopt the list of an earlier driver, or build ours from the
// HOBs and publish it.
VOID SetUpHeapBufferList();

VOID *LocateHobList();
VOID RegisterHeapBufferHobs();
EFI_STATUS AddHeapBufferNode(const HeapBufferHeader *Header, HeapBufferNode **Node);
UINT32 FindHeapBuffer(HeapBufferRequest *Request);
