// The platform configuration tokens that the two modules read or write, by
// bare token number. Width and meaning are noted with each.
#pragma once

#include "uefi/Base.h"

enum : UINTN {
  PcdLanLocator1 = 1,            // 32-bit PCI locator of onboard network device 1
  PcdLanPortCount = 3,           // 8-bit layout of the onboard network ports
  PcdBoardId = 4,                // 8-bit board identifier, from strap byte A
  PcdStrap440 = 440,             // 8-bit, strap byte B bits 7:6
  PcdStrap441 = 441,             // 8-bit, strap byte A bits 4 and 5, swapped
  PcdStrap444 = 444,             // 8-bit, strap byte B bits 2:0
  PcdStrap445 = 445,             // 8-bit, strap byte B bits 5:3
  PcdLanLocator2 = 447,          // 32-bit PCI locator of onboard network device 2
  PcdLanLocator3 = 448,          // 32-bit PCI locator of onboard network device 3
  PcdLanLocator4 = 449,          // 32-bit PCI locator of onboard network device 4
  PcdSetupOption499 = 499,       // 64-bit, 0xFF when Setup byte 3999 is set
  PcdS3PrivateDataPointer = 580, // 64-bit address of the S3 library's record
  PcdS3CommBuffer = 581,         // 64-bit address of the SMM message buffer
};
