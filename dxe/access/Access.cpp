// Width-coded port and memory accessors and processor register access, each a
// thin layer over the hardware seam.
#include "dxe/access/Access.h"

#include "Seam.h"
#include "dxe/debug/FatalErrorHalt.h"

namespace {
// Maps a width code to 1, 2 or 3; 0 for an unrecognised code.
UINT32 DecodeWidth(UINT32 Width) {
  // Bit 7 of the code is ignored for the three known widths, so 0x82 and 2 both give 2 and a
  // 16-bit access; any other code, such as 0, 4 or 0x84, gives 0 and sends the caller to its
  // default case.
  switch (Width) {
  case 1:
  case 0x81:
    return 1;
  case 2:
  case 0x82:
    return 2;
  case 3:
  case 0x83:
    return 3;
  default:
    return 0;
  }
}
} // namespace

VOID PortReadWidth(UINT32 Width, UINTN Port, VOID *Destination) {
  switch (DecodeWidth(Width)) {
  case 1: *(UINT8 *)Destination = IoRead8((UINT16)Port); break;
  case 2: *(UINT16 *)Destination = IoRead16((UINT16)Port); break;
  case 3: *(UINT32 *)Destination = IoRead32((UINT16)Port); break;
  // Each of the four accessors halts with its own fatal code, so the halt shows which routine got
  // the bad width.
  default: FatalErrorHalt(kFatalPortReadWidth); break;
  }
}

VOID PortWriteWidth(UINT32 Width, UINTN Port, const VOID *Source) {
  switch (DecodeWidth(Width)) {
  case 1: IoWrite8((UINT16)Port, *(const UINT8 *)Source); break;
  case 2: IoWrite16((UINT16)Port, *(const UINT16 *)Source); break;
  case 3: IoWrite32((UINT16)Port, *(const UINT32 *)Source); break;
  default: FatalErrorHalt(kFatalPortWriteWidth); break;
  }
}

// Unlike the port routines, the memory routines pass the full Address through without narrowing
// it.
VOID MemReadWidth(UINT32 Width, UINTN Address, VOID *Destination) {
  switch (DecodeWidth(Width)) {
  case 1: *(UINT8 *)Destination = MmioRead8(Address); break;
  case 2: *(UINT16 *)Destination = MmioRead16(Address); break;
  case 3: *(UINT32 *)Destination = MmioRead32(Address); break;
  default: FatalErrorHalt(kFatalMemReadWidth); break;
  }
}

VOID MemWriteWidth(UINT32 Width, UINTN Address, const VOID *Source) {
  switch (DecodeWidth(Width)) {
  case 1: MmioWrite8(Address, *(const UINT8 *)Source); break;
  case 2: MmioWrite16(Address, *(const UINT16 *)Source); break;
  case 3: MmioWrite32(Address, *(const UINT32 *)Source); break;
  default: FatalErrorHalt(kFatalMemWriteWidth); break;
  }
}

UINT64 MsrRead(UINT32 Index) { return CpuReadMsr(Index); }

// This is a read-modify-write that only sets bits and never clears them; for example, old value
// 0x4 with Mask 1 writes and returns 0x5.
UINT64 MsrSetBits(UINT32 Index, UINT64 Mask) {
  UINT64 Value = CpuReadMsr(Index) | Mask;
  CpuWriteMsr(Index, Value);
  return Value;
}

UINTN ReadDr2() { return CpuReadDr2(); }
// Each write routine returns the value it was given, not a fresh read of the register.
UINTN WriteDr2(UINTN Value) {
  CpuWriteDr2(Value);
  return Value;
}
UINTN ReadDr3() { return CpuReadDr3(); }
UINTN ReadDr7() { return CpuReadDr7(); }
UINTN WriteDr7(UINTN Value) {
  CpuWriteDr7(Value);
  return Value;
}
UINTN ReadCr4() { return CpuReadCr4(); }
UINTN WriteCr4(UINTN Value) {
  CpuWriteCr4(Value);
  return Value;
}
UINT64 ReadTimeStamp() { return CpuReadTsc(); }
VOID SpinPause() { CpuPause(); }
// PortArg is passed on as a full UINT32, while the other port routines narrow the port to UINT16.
VOID PortWrite32Tagged(UINT32 PortArg, UINT32 Value, UINT32 Tag) { IoWrite32Tagged(PortArg, Value, Tag); }
