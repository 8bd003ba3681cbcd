// IA-32 backend of the hardware seam for the PEI module image: one
// instruction (or a short fixed sequence) per function. Pointer-sized values
// are 32 bits wide here.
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
  // the output.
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

UINT16 CpuQueryDebugAgent(UINT32 Code) {
  // The flags and EBX, ECX, EDX, ESI are saved and restored around the
  // request; the agent answers in SI.
  UINT32 Answer;
  __asm__ __volatile__("pushfl\n\t"
                       "push %%ebx\n\t"
                       "push %%ecx\n\t"
                       "push %%edx\n\t"
                       "push %%esi\n\t"
                       "mov %1, %%ecx\n\t"
                       "xor %%esi, %%esi\n\t"
                       "mov $0xBACCD00B, %%eax\n\t"
                       "mov $2, %%ebx\n\t"
                       "cpuid\n\t"
                       "mov %%esi, %%eax\n\t"
                       "pop %%esi\n\t"
                       "pop %%edx\n\t"
                       "pop %%ecx\n\t"
                       "pop %%ebx\n\t"
                       "popfl"
                       : "=&a"(Answer)
                       : "r"(Code)
                       : "memory", "cc");
  return (UINT16)Answer;
}

UINTN CpuReadIdtBase(VOID) {
  // SIDT stores six bytes: the 16-bit limit, then the 32-bit base.
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}

VOID CpuDeadLoop(VOID) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}
}
