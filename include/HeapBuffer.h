// Records of the heap buffer registry that other drivers share: the header
// that PEI puts in each heap buffer HOB, the list node that carries a copy of
// it, the protocol interface that publishes the list, and the lookup request.
#pragma once

#include "uefi/Base.h"

constexpr UINT32 kHeapBufferSignature = 0x50414548; // "HEAP" in memory order
constexpr UINT8 kHeapBufferRuntimePool = 8;

struct HeapBufferHeader {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 PoolKind;
  UINT8 Active;
  UINT8 Reserved[2];
};
static_assert(sizeof(HeapBufferHeader) == 16, "HeapBufferHeader size");
static_assert(__builtin_offsetof(HeapBufferHeader, Handle) == 4, "Handle offset");
static_assert(__builtin_offsetof(HeapBufferHeader, Size) == 8, "Size offset");
static_assert(__builtin_offsetof(HeapBufferHeader, PoolKind) == 12, "PoolKind offset");
static_assert(__builtin_offsetof(HeapBufferHeader, Active) == 13, "Active offset");

// The HOB that carries one buffer: GUID-extension header, the buffer header,
// then Size payload bytes.
constexpr UINTN kHeapBufferHobPayloadOffset = 40;

struct HeapBufferNode {
  LIST_ENTRY Link;
  HeapBufferHeader Header;
  // Header.Size payload bytes follow.
};
#if defined(__x86_64__)
static_assert(sizeof(HeapBufferNode) == 32, "HeapBufferNode size");
static_assert(__builtin_offsetof(HeapBufferNode, Header) == 16, "Header offset");
#endif

struct HeapBufferListInterface {
  UINT64 Revision;
  LIST_ENTRY ListHead;
};
static_assert(__builtin_offsetof(HeapBufferListInterface, ListHead) == 8, "ListHead offset");

struct HeapBufferRequest {
  UINT32 Handle;
  UINT32 Size;
  VOID *Pointer;
};
#if defined(__x86_64__)
static_assert(sizeof(HeapBufferRequest) == 16, "HeapBufferRequest size");
static_assert(__builtin_offsetof(HeapBufferRequest, Pointer) == 8, "Pointer offset");
#endif
