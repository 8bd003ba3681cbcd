// Placeholder until the S3 save-table library lands.
#include "dxe/s3/QelS3Lib.h"

EFI_STATUS QelS3LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
