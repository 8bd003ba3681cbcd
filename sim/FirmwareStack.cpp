// The firmware stack: one mapping for the life of the process, entered with
// a context switch and left when the call returns or throws.
#include "sim/FirmwareStack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIRMWARE_STACK_ASAN 1
#include <dlfcn.h>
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

// The switch itself. The sanitizer's own swapcontext clears the shadow of the
// whole stack at every switch and warns that it may report false errors,
// since it cannot tell which stack is current; the annotations above tell it
// that, so the C library's is called.
int SwapContext(ucontext_t *From, const ucontext_t *To) {
#ifdef FIRMWARE_STACK_ASAN
  using Swap = int (*)(ucontext_t *, const ucontext_t *);
  static const Swap Library = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "swapcontext"));
  if (Library != nullptr) {
    return Library(From, To);
  }
#endif
  return swapcontext(From, To);
}

// One call on the stack: the contexts on either side and what the call left.
struct StackCall {
  const std::function<void()> *Call = nullptr;
  ucontext_t Caller{};
  ucontext_t Callee{};
  std::exception_ptr Thrown;
  void *CallerFakeStack = nullptr;
  const void *CallerBottom = nullptr;
  size_t CallerSize = 0;
};

StackCall *Current = nullptr; // the call being run on the stack, if any

void RunCurrent() {
  StackCall &Run = *Current;
  FinishSwitch(nullptr, &Run.CallerBottom, &Run.CallerSize);
  try {
    (*Run.Call)();
  } catch (...) {
    // Unwinding cannot cross into the caller's stack: the exception is
    // carried over and thrown again there.
    Run.Thrown = std::current_exception();
  }
  StartSwitch(nullptr, Run.CallerBottom, Run.CallerSize);
  // Returning resumes Run.Caller (the context's link).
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
    mprotect(Got, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE);
    return FirmwareStackSpan{(uint64_t)(uintptr_t)Got, kFirmwareStackSize};
  }();
  return Span;
}

void RunOnFirmwareStack(const std::function<void()> &Call) {
  if (Current != nullptr) {
    Call();
    return;
  }
  FirmwareStackSpan Span = FirmwareStack();
  StackCall Run;
  Run.Call = &Call;
  getcontext(&Run.Callee);
  Run.Callee.uc_stack.ss_sp = (void *)(uintptr_t)Span.Start;
  Run.Callee.uc_stack.ss_size = Span.Size;
  Run.Callee.uc_link = &Run.Caller;
  makecontext(&Run.Callee, RunCurrent, 0);
  Current = &Run;
  StartSwitch(&Run.CallerFakeStack, Run.Callee.uc_stack.ss_sp, Span.Size);
  SwapContext(&Run.Caller, &Run.Callee);
  FinishSwitch(Run.CallerFakeStack, nullptr, nullptr);
  Current = nullptr;
  if (Run.Thrown) {
    std::rethrow_exception(Run.Thrown);
  }
}

} // namespace sim
