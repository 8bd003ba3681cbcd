// IA-32 part of the hardware seam for the PEI module image: the instructions
// whose register use depends on the processor mode. The rest is in
// arch/common/SeamCommon.cpp.
#include "Seam.h"

extern "C" {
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
}
