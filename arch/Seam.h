// The hardware seam: every processor instruction that touches hardware goes
// through these functions. The images get one-line inline-assembly versions
// (arch/x64, arch/ia32); host builds forward each call to the virtual board
// (arch/host).
#pragma once

#include "uefi/Base.h"

extern "C" {

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// One 32-bit output to the port in the low 16 bits of PortArg, with the whole
// PortArg in EDX, Value in EAX and Tag in EBX while the output executes.
VOID IoWrite32Tagged(UINT32 PortArg, UINT32 Value, UINT32 Tag);

// Single loads and stores of device registers at physical addresses.
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

UINT64 CpuReadMsr(UINT32 Index);
VOID CpuWriteMsr(UINT32 Index, UINT64 Value);
UINTN CpuReadDr2(VOID);
VOID CpuWriteDr2(UINTN Value);
UINTN CpuReadDr3(VOID);
UINTN CpuReadDr7(VOID);
VOID CpuWriteDr7(UINTN Value);
UINTN CpuReadCr4(VOID);
VOID CpuWriteCr4(UINTN Value);
UINT64 CpuReadTsc(VOID);
VOID CpuPause(VOID);

// CPUID with RAX = 0xBACCD00B, RBX = 2, RCX = Code and SI = 0; returns SI.
// An external debug agent that intercepts the instruction answers in SI.
UINT16 CpuQueryDebugAgent(UINT32 Code);

// Base address of the interrupt descriptor table (SIDT).
UINTN CpuReadIdtBase(VOID);

// Stops the processor for good: the end of a reset request or a halt.
[[noreturn]] VOID CpuDeadLoop(VOID);
}
