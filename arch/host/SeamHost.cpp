// Host backend of the hardware seam: each instruction becomes a call into the
// virtual board that is running the firmware code.
#include "Seam.h"
#include "HostHardware.h"

#include <cstdio>
#include <cstdlib>

namespace host {
namespace {
// The board of the boot this thread runs (boots on other threads have
// theirs).
thread_local Hardware *gBoard = nullptr;
}

// Sets the board for the calling thread only; passing nullptr detaches it, after which any seam
// call on this thread aborts.
void SetHardware(Hardware *Board) { gBoard = Board; }

// Every seam function below comes through here, so firmware code run with no board attached stops
// the process with a message instead of dereferencing a null board.
Hardware &CurrentHardware() {
  if (gBoard == nullptr) {
    std::fprintf(stderr, "firmware touched hardware with no virtual board attached\n");
    std::abort();
  }
  return *gBoard;
}
} // namespace host

using host::CurrentHardware;

extern "C" {
// The width argument is a byte count (1, 2 or 4); the 8- and 16-bit reads keep only the low bits
// of the board's 32-bit answer, so a board returning 0x1234 for an 8-bit read yields 0x34.
UINT8 IoRead8(UINT16 Port) { return (UINT8)CurrentHardware().PortRead(Port, 1); }
UINT16 IoRead16(UINT16 Port) { return (UINT16)CurrentHardware().PortRead(Port, 2); }
UINT32 IoRead32(UINT16 Port) { return CurrentHardware().PortRead(Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { CurrentHardware().PortWrite(Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { CurrentHardware().PortWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { CurrentHardware().PortWrite(Port, 4, Value); }
// Arguments go over in register order, PortArg as EDX, Value as EAX and Tag as EBX; taking the
// port from the low 16 bits is left to the board.
VOID IoWrite32Tagged(UINT32 PortArg, UINT32 Value, UINT32 Tag) {
  CurrentHardware().PortWriteTagged(PortArg, Value, Tag);
}
UINT8 MmioRead8(UINTN Address) { return (UINT8)CurrentHardware().MmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)CurrentHardware().MmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return CurrentHardware().MmioRead(Address, 4); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { CurrentHardware().MmioWrite(Address, 1, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { CurrentHardware().MmioWrite(Address, 2, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { CurrentHardware().MmioWrite(Address, 4, Value); }
UINT64 CpuReadMsr(UINT32 Index) { return CurrentHardware().ReadMsr(Index); }
VOID CpuWriteMsr(UINT32 Index, UINT64 Value) { CurrentHardware().WriteMsr(Index, Value); }
// Debug registers are picked by number; the board's 64-bit value is narrowed to the build's UINTN
// width.
UINTN CpuReadDr2(VOID) { return (UINTN)CurrentHardware().ReadDr(2); }
VOID CpuWriteDr2(UINTN Value) { CurrentHardware().WriteDr(2, Value); }
UINTN CpuReadDr3(VOID) { return (UINTN)CurrentHardware().ReadDr(3); }
UINTN CpuReadDr7(VOID) { return (UINTN)CurrentHardware().ReadDr(7); }
VOID CpuWriteDr7(UINTN Value) { CurrentHardware().WriteDr(7, Value); }
UINTN CpuReadCr4(VOID) { return (UINTN)CurrentHardware().ReadCr4(); }
VOID CpuWriteCr4(UINTN Value) { CurrentHardware().WriteCr4(Value); }
UINT64 CpuReadTsc(VOID) { return CurrentHardware().ReadTsc(); }
VOID CpuPause(VOID) { CurrentHardware().Pause(); }
UINT16 CpuQueryDebugAgent(UINT32 Code) { return CurrentHardware().QueryDebugAgent(Code); }
UINTN CpuReadIdtBase(VOID) { return (UINTN)CurrentHardware().ReadIdtBase(); }
// Declared noreturn in the seam, so it relies on the board's DeadLoop never returning.
VOID CpuDeadLoop(VOID) { CurrentHardware().DeadLoop(); }
}
