// Repairs to the store path of the CPU emulator this board is built with,
// Unicorn 2.0.1 (Debian 12's libunicorn2).
//
// That release sends every guest store to RAM down its slow path: the entry
// it puts in its TLB for a writable page is always marked "not dirty" (the
// release never tracks which pages hold translated code), so each store
// looks the region up again, checks its permissions and hooks, and checks
// for self-modifying code; and that check first gathers the pages of the
// store into a tree allocated for the purpose, only to free it again. On a
// boot of an image that was about half of the host's work. Later
// releases of Unicorn do what is done here:
//
//  - page_collection_lock/unlock gather nothing: Unicorn runs one thread per
//    engine and never locks pages, and the tree is only ever handed back to
//    the unlock;
//  - a page the processor gets a TLB entry for is marked dirty at once when
//    a store to it needs none of the slow path's work (GuestCpu::
//    StoresNeedNoChecks: a writable region that can hold no code and no
//    watched data), so that stores to it take the fast path.
//
// The library calls these functions through its procedure linkage table, so
// the definitions here, exported from the executable, take their place; the
// library's own are still called where they do the work. A library whose
// version is not 2.0 gets its own behaviour back unchanged.
#include "emu/EmulatorPatch.h"
#include "emu/Guest.h"

#include <unicorn/unicorn.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
thread_local uint64_t gPagesMarked = 0; // counted on the thread that runs the emulator

bool Patched() {
  static const bool Is20 = [] {
    unsigned Major = 0, Minor = 0;
    uc_version(&Major, &Minor);
    return Major == 2 && Minor == 0;
  }();
  return Is20;
}

// The library's own definition of a function defined here.
template <typename F> F Library(const char *Name) {
  void *Found = dlsym(RTLD_NEXT, Name);
  if (Found == nullptr) {
    std::fprintf(stderr, "the CPU emulator library has no %s\n", Name);
    std::abort();
  }
  return reinterpret_cast<F>(Found);
}
} // namespace

extern "C" {
struct page_collection;
struct uc_struct;
struct CPUState;

__attribute__((visibility("default"))) page_collection *page_collection_lock_x86_64(uc_struct *Uc, uint64_t Start,
                                                                                    uint64_t End) {
  if (Patched()) {
    return nullptr; // only ever handed back to the unlock below
  }
  using Lock = page_collection *(*)(uc_struct *, uint64_t, uint64_t);
  static const Lock Real = Library<Lock>("page_collection_lock_x86_64");
  return Real(Uc, Start, End);
}

__attribute__((visibility("default"))) void page_collection_unlock_x86_64(page_collection *Pages) {
  if (Patched()) {
    return;
  }
  using Unlock = void (*)(page_collection *);
  static const Unlock Real = Library<Unlock>("page_collection_unlock_x86_64");
  Real(Pages);
}

// Attrs is the release's MemTxAttrs, a 32-bit structure of bit fields,
// passed as a 32-bit integer is.
__attribute__((visibility("default"))) void tlb_set_page_with_attrs_x86_64(CPUState *Cpu, uint64_t Page,
                                                                          uint64_t Physical, uint32_t Attrs,
                                                                          int Prot, int MmuIndex, uint64_t Size) {
  using SetPage = void (*)(CPUState *, uint64_t, uint64_t, uint32_t, int, int, uint64_t);
  static const SetPage Real = Library<SetPage>("tlb_set_page_with_attrs_x86_64");
  Real(Cpu, Page, Physical, Attrs, Prot, MmuIndex, Size);
  if (Patched() && emu::GuestCpu::StoresNeedNoChecks(Cpu, Page)) {
    using SetDirty = void (*)(CPUState *, uint64_t);
    static const SetDirty MarkDirty = Library<SetDirty>("tlb_set_dirty_x86_64");
    MarkDirty(Cpu, Page);
    gPagesMarked++;
  }
}
}

namespace emu {

uint64_t EmulatorPatchUses() { return gPagesMarked; }

void ForgetFastPages(void *EmulatorCpu) {
  if (Patched() && EmulatorCpu != nullptr) {
    using Flush = void (*)(void *);
    static const Flush FlushTlb = Library<Flush>("tlb_flush_x86_64");
    FlushTlb(EmulatorCpu);
  }
}

} // namespace emu
