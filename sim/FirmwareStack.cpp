// The firmware stack: one mapping for the life of the process, entered by a
// call with the stack pointer moved and left when the call returns or throws.
#include "sim/FirmwareStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

// The switch below is x86-64 code in ELF assembler syntax.
#if !defined(__x86_64__) || !defined(__ELF__)
#error "the firmware stack switch is written for x86-64 ELF hosts"
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIRMWARE_STACK_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace sim {

namespace {

// The address sanitizer must know which stack is current, or it takes the
// firmware's frames for overflows of the thread's own stack.
void StartSwitch(void **FakeStackSave, const void *Bottom, size_t Size) {
#ifdef FIRMWARE_STACK_ASAN
  __sanitizer_start_switch_fiber(FakeStackSave, Bottom, Size);
#endif
}

void FinishSwitch(void *FakeStackSave, const void **OldBottom, size_t *OldSize) {
#ifdef FIRMWARE_STACK_ASAN
  __sanitizer_finish_switch_fiber(FakeStackSave, OldBottom, OldSize);
#endif
}

// The switch itself: Fn(Arg) runs with the stack pointer at Top, and the
// caller's stack comes back when it returns. A plain call with the stack
// pointer moved, kept in RBP meanwhile; the C library's swapcontext would do
// the same with a signal-mask system call at every switch, which cost a
// third of a host boot. Nothing unwinds through this frame: the call on the
// stack catches what it throws (RunCurrent).
extern "C" void BoardFirmwareStackCall(void *Arg, void (*Fn)(void *), void *Top);
asm(R"(
  .pushsection .text
  .p2align 4
  .globl BoardFirmwareStackCall
  .hidden BoardFirmwareStackCall
  .type BoardFirmwareStackCall, @function
BoardFirmwareStackCall:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdx, %rsp
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size BoardFirmwareStackCall, .-BoardFirmwareStackCall
  .popsection
)");

// One call on the stack and what it left.
struct StackCall {
  const std::function<void()> *Call = nullptr;
  std::exception_ptr Thrown;
  void *CallerFakeStack = nullptr;
  const void *CallerBottom = nullptr;
  size_t CallerSize = 0;
};

thread_local bool OnStack = false; // a call of this thread runs on the stack now
// The thread whose call runs on the stack now (none between boots): one
// stack, and the firmware's module-wide variables, serve one boot at a time.
std::atomic<std::thread::id> gUser{};

void RunCurrent(void *Arg) {
  StackCall &Run = *static_cast<StackCall *>(Arg);
  FinishSwitch(nullptr, &Run.CallerBottom, &Run.CallerSize);
  try {
    (*Run.Call)();
  } catch (...) {
    // Unwinding cannot cross into the caller's stack: the exception is
    // carried over and thrown again there.
    Run.Thrown = std::current_exception();
  }
  StartSwitch(nullptr, Run.CallerBottom, Run.CallerSize);
}

} // namespace

FirmwareStackSpan FirmwareStack() {
  static const FirmwareStackSpan Span = [] {
    int Flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK;
    void *Want = (void *)(uintptr_t)kFirmwareStackBase;
    void *Got = mmap(Want, kFirmwareStackSize, PROT_READ | PROT_WRITE, Flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (Got != MAP_FAILED && Got != Want) { // a kernel that takes the address only as a hint
      munmap(Got, kFirmwareStackSize);
      Got = MAP_FAILED;
    }
    if (Got == MAP_FAILED) {
      Got = mmap(nullptr, kFirmwareStackSize, PROT_READ | PROT_WRITE, Flags | MAP_32BIT, -1, 0);
    }
    if (Got == MAP_FAILED) {
      std::perror("firmware stack");
      std::abort();
    }
    mprotect(Got, kFirmwareStackGuard, PROT_NONE);
    return FirmwareStackSpan{(uint64_t)(uintptr_t)Got, kFirmwareStackSize};
  }();
  return Span;
}

void RunOnFirmwareStack(const std::function<void()> &Call) {
  if (OnStack) {
    Call();
    return;
  }
  FirmwareStackSpan Span = FirmwareStack();
  std::thread::id Nobody{};
  if (!gUser.compare_exchange_strong(Nobody, std::this_thread::get_id())) {
    throw std::runtime_error("the host firmware stack is in use by another thread: host-compiled firmware boots "
                             "one board at a time in a process");
  }
  StackCall Run;
  Run.Call = &Call;
  OnStack = true;
  StartSwitch(&Run.CallerFakeStack, (const void *)(uintptr_t)Span.Start, Span.Size);
  BoardFirmwareStackCall(&Run, RunCurrent, (void *)(uintptr_t)(Span.Start + Span.Size));
  FinishSwitch(Run.CallerFakeStack, nullptr, nullptr);
  OnStack = false;
  gUser.store(std::thread::id{});
  if (Run.Thrown) {
    std::rethrow_exception(Run.Thrown);
  }
}

} // namespace sim
