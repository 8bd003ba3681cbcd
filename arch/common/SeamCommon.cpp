// The hardware seam's instructions that are the same in both images (IA-32
// and x86-64): port and device-memory access, MSRs, debug and control
// registers, the time-stamp counter, PAUSE and the dead loop. One instruction
// (or a short fixed sequence) per function; pointer-sized values follow the
// image's width.
#include "Seam.h"

extern "C" {
UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID IoWrite32Tagged(UINT32 PortArg, UINT32 Value, UINT32 Tag) {
  // EBX is named as an input, so the compiler saves and restores it around
  // the output when it needs that register for itself.
  __asm__ __volatile__("outl %%eax, %%dx" : : "d"(PortArg), "a"(Value), "b"(Tag) : "memory");
}

UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
VOID MmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID MmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID MmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

UINT64 CpuReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}
VOID CpuWriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}
UINTN CpuReadDr2(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%dr2, %0" : "=r"(Value));
  return Value;
}
VOID CpuWriteDr2(UINTN Value) { __asm__ __volatile__("mov %0, %%dr2" : : "r"(Value)); }
UINTN CpuReadDr3(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%dr3, %0" : "=r"(Value));
  return Value;
}
UINTN CpuReadDr7(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%dr7, %0" : "=r"(Value));
  return Value;
}
VOID CpuWriteDr7(UINTN Value) { __asm__ __volatile__("mov %0, %%dr7" : : "r"(Value)); }
UINTN CpuReadCr4(VOID) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
VOID CpuWriteCr4(UINTN Value) { __asm__ __volatile__("mov %0, %%cr4" : : "r"(Value)); }
UINT64 CpuReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
VOID CpuPause(VOID) { __asm__ __volatile__("pause"); }

VOID CpuDeadLoop(VOID) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}
}
