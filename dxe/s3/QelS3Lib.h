// The S3 save-table library: its private record's life from creation to the
// hand-off to SMM.
#pragma once

#include "uefi/SystemTable.h"

EFI_STATUS QelS3LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
