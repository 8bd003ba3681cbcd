// x86-64 part of the hardware seam for the DXE driver image: the instructions
// whose register use depends on the processor mode. The rest is in
// arch/common/SeamCommon.cpp.
#include "Seam.h"

extern "C" {
UINT16 CpuQueryDebugAgent(UINT32 Code) {
  // The flags and RBX, RCX, RDX, RSI are saved and restored around the
  // request; the agent answers in SI.
  UINT64 Answer;
  __asm__ __volatile__("pushfq\n\t"
                       "push %%rbx\n\t"
                       "push %%rcx\n\t"
                       "push %%rdx\n\t"
                       "push %%rsi\n\t"
                       "mov %k1, %%ecx\n\t"
                       "xor %%esi, %%esi\n\t"
                       "mov $0xBACCD00B, %%eax\n\t"
                       "mov $2, %%ebx\n\t"
                       "cpuid\n\t"
                       "mov %%rsi, %%rax\n\t"
                       "pop %%rsi\n\t"
                       "pop %%rdx\n\t"
                       "pop %%rcx\n\t"
                       "pop %%rbx\n\t"
                       "popfq"
                       : "=&a"(Answer)
                       : "r"(Code)
                       : "memory", "cc");
  return (UINT16)Answer;
}

UINTN CpuReadIdtBase(VOID) {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT64 Base;
  } Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}
}
