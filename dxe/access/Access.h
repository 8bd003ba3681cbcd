// Low-level access primitives of the DXE driver: port and device-memory
// access selected by a width code, processor register access, and the memory
// copy and fill routines.
#pragma once

#include "uefi/Base.h"

// Width codes of one access; 0x81, 0x82 and 0x83 mean the same as 1, 2, 3.
enum AccessWidth : UINT32 {
  AccessWidth8 = 1,
  AccessWidth16 = 2,
  AccessWidth32 = 3,
};

// Fatal codes reported for an unrecognised width.
constexpr UINT32 kFatalPortReadWidth = 0x10133;
constexpr UINT32 kFatalPortWriteWidth = 0x10170;
constexpr UINT32 kFatalMemReadWidth = 0x10314;
constexpr UINT32 kFatalMemWriteWidth = 0x10355;

// One access of exactly the selected width; values travel through pointers
// to a location of that width. Ports are selected by the low 16 bits.
VOID PortReadWidth(UINT32 Width, UINTN Port, VOID *Destination);
VOID PortWriteWidth(UINT32 Width, UINTN Port, const VOID *Source);
VOID MemReadWidth(UINT32 Width, UINTN Address, VOID *Destination);
VOID MemWriteWidth(UINT32 Width, UINTN Address, const VOID *Source);

UINT64 MsrRead(UINT32 Index);
UINT64 MsrSetBits(UINT32 Index, UINT64 Mask);
UINTN ReadDr2();
UINTN WriteDr2(UINTN Value);
UINTN ReadDr3();
UINTN ReadDr7();
UINTN WriteDr7(UINTN Value);
UINTN ReadCr4();
UINTN WriteCr4(UINTN Value);
UINT64 ReadTimeStamp();
VOID SpinPause();
VOID PortWrite32Tagged(UINT32 PortArg, UINT32 Value, UINT32 Tag);

// Overlap-safe copy: backwards byte by byte when the destination starts
// inside the source, otherwise forwards in 8-byte moves and then single
// bytes, so a copy of fewer than 8 bytes reads one byte at a time.
VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID *MemZero(VOID *Buffer, UINTN Length);
VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value);
