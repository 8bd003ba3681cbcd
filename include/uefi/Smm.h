// The SMM Communication protocol of the PI standard as the DXE driver calls
// it, and the header that starts every message passed to SMM through it.
#pragma once

#include "uefi/Base.h"

// Starts every message: the GUID of the SMM handler that takes it and the
// length of the data that follows the header.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
#if defined(__x86_64__)
static_assert(__builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "MessageLength offset");
static_assert(__builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24, "Data offset");
#endif

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// Passes CommBuffer (a message starting with EFI_SMM_COMMUNICATE_HEADER) to
// SMM; *CommSize holds its size in bytes on entry.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
