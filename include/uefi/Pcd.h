// The PCD services as this firmware reaches them: the DXE protocol and the
// PEI PPI. Both keep the standard member order; the members this firmware
// calls are typed, the others are opaque slots of the same size.
#pragma once

#include "uefi/Base.h"

typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);

// One table serves both phases: the DXE protocol and the PEI PPI share the
// member list, only the pointer width differs.
struct PCD_PROTOCOL {
  VOID *SetSku;
  PCD_PROTOCOL_GET8 Get8;
  VOID *Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  VOID *GetPtr;
  VOID *GetBool;
  VOID *GetSize;
  VOID *Get8Ex;
  VOID *Get16Ex;
  VOID *Get32Ex;
  VOID *Get64Ex;
  VOID *GetPtrEx;
  VOID *GetBoolEx;
  VOID *GetSizeEx;
  PCD_PROTOCOL_SET8 Set8;
  VOID *Set16;
  VOID *Set32;
  PCD_PROTOCOL_SET64 Set64;
};
typedef PCD_PROTOCOL PCD_PPI;

#if defined(__x86_64__)
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8) == 8, "Get8 slot");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get32) == 24, "Get32 slot");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get64) == 32, "Get64 slot");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set64) == 144, "Set64 slot");
#else
static_assert(__builtin_offsetof(PCD_PPI, Set8) == 60, "Set8 slot");
static_assert(__builtin_offsetof(PCD_PPI, Set64) == 72, "Set64 slot");
#endif
