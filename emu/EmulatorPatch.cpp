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
//    the unlock. The lock is reached by every store to a page off the fast
//    path, with the store's place in the emulator's RAM, so it also shows the
//    store to a debugger's watch on writes (GuestCpu::StoreReached): such a
//    watch keeps only its own pages off the fast path, where a memory hook
//    would put every access of every block translated since on the checked
//    path;
//  - a page the processor gets a TLB entry for is marked dirty at once when
//    a store to it needs none of the slow path's work (GuestCpu::
//    StoresNeedNoChecks, asked with the guest-physical page: a writable
//    region that can hold no code and no watched data), so that stores to
//    it take the fast path.
//
// The library calls these functions through its procedure linkage table, so
// the definitions here, exported from the executable, take their place. That
// holds only for a build of the library that calls them that way: one
// linked with -Bsymbolic-functions, with hidden symbols, a version script or
// LTO, or linked in statically, reaches some or none of them, and half a
// repair is worse than none (the library's own unlock would get the null
// the lock here returns). So the repair acts only when the loaded library
// is a build it knows, by version and GNU build ID, and a probe at start,
// one small emulation with the replacements only counting and passing on,
// reached every one of them. Otherwise each replacement passes every call
// on to the library's own function, and the emulator does what it always
// did.
#include "emu/EmulatorPatch.h"
#include "emu/Guest.h"

#include <unicorn/unicorn.h>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
thread_local uint64_t gPagesMarked = 0; // counted on the thread that runs the emulator

// The builds of the library whose internal calls the repair was checked
// against, by the GNU build ID of the shared object.
const char *const kKnownBuilds[] = {
    "f439d3d09a3fefbcc7d4014bd3f67c12d55957e6", // Debian 12, libunicorn2 2.0.1.post1-1+b1, amd64
};

enum State : int { kOff, kProbing, kActive };
std::atomic<int> gState{kOff};
// The replacements the probe saw the library call.
constexpr unsigned kLockReached = 1, kUnlockReached = 2, kSetPageReached = 4, kAllReached = 7;
std::atomic<unsigned> gReached{0};

// The library's own definition of a function defined here, or null.
void *LibraryFunction(const char *Name) { return dlsym(RTLD_NEXT, Name); }

template <typename F> F Library(const char *Name) {
  static_assert(sizeof(F) == sizeof(void *));
  void *Found = LibraryFunction(Name);
  if (Found == nullptr) {
    // Only a library that defines the function calls the replacement.
    std::fprintf(stderr, "the CPU emulator library has no %s\n", Name);
    std::abort();
  }
  return reinterpret_cast<F>(Found);
}

const char *const kReplaced[] = {"page_collection_lock_x86_64", "page_collection_unlock_x86_64",
                                 "tlb_set_page_with_attrs_x86_64"};
const char *const kUsed[] = {"tlb_set_dirty_x86_64", "tlb_flush_x86_64", "qemu_map_ram_ptr_x86_64"};

// The loaded emulator library (a shared object named libunicorn.so...):
// its file and its GNU build ID in hex. Both empty when there is none.
struct LoadedLibrary {
  std::string Path;
  std::string Id;
};

LoadedLibrary FindLibrary() {
  LoadedLibrary Find;
  dl_iterate_phdr(
      [](dl_phdr_info *Info, size_t, void *Data) {
        auto *S = static_cast<LoadedLibrary *>(Data);
        const char *Name = Info->dlpi_name != nullptr ? Info->dlpi_name : "";
        const char *Base = std::strrchr(Name, '/') != nullptr ? std::strrchr(Name, '/') + 1 : Name;
        if (std::strncmp(Base, "libunicorn.so", 13) != 0) {
          return 0;
        }
        S->Path = Name;
        for (int Index = 0; Index < Info->dlpi_phnum; Index++) {
          const ElfW(Phdr) &P = Info->dlpi_phdr[Index];
          if (P.p_type != PT_NOTE) {
            continue;
          }
          const auto *At = reinterpret_cast<const uint8_t *>(Info->dlpi_addr + P.p_vaddr);
          const uint8_t *End = At + P.p_memsz;
          while (At + sizeof(ElfW(Nhdr)) <= End) {
            ElfW(Nhdr) Note;
            std::memcpy(&Note, At, sizeof Note);
            const uint8_t *Name = At + sizeof Note;
            const uint8_t *Desc = Name + ((Note.n_namesz + 3) & ~3u);
            const uint8_t *Next = Desc + ((Note.n_descsz + 3) & ~3u);
            if (Next > End) {
              break;
            }
            if (Note.n_type == NT_GNU_BUILD_ID && Note.n_namesz == 4 && std::memcmp(Name, "GNU", 4) == 0) {
              char Hex[3];
              for (unsigned Byte = 0; Byte < Note.n_descsz; Byte++) {
                std::snprintf(Hex, sizeof Hex, "%02x", Desc[Byte]);
                S->Id += Hex;
              }
              return 1;
            }
            At = Next;
          }
        }
        return 1;
      },
      &Find);
  return Find;
}

// One small emulation with the replacements counting: code on a page that
// can hold code stores into its own page (the self-modifying-code check:
// lock and unlock) and into a data page (TLB entries made: set-page).
bool ProbeReachesEveryReplacement() {
  uc_engine *Uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &Uc) != UC_ERR_OK) {
    return false;
  }
  constexpr uint64_t kCode = 0x1000, kData = 0x2000;
  // mov byte [0x1800], 1; mov byte [0x2000], 2; (end)
  const uint8_t Code[] = {0xC6, 0x04, 0x25, 0x00, 0x18, 0x00, 0x00, 0x01,
                          0xC6, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, 0x02};
  bool Ran = uc_mem_map(Uc, kCode, 0x1000, UC_PROT_ALL) == UC_ERR_OK &&
             uc_mem_map(Uc, kData, 0x1000, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK &&
             uc_mem_write(Uc, kCode, Code, sizeof Code) == UC_ERR_OK &&
             uc_emu_start(Uc, kCode, kCode + sizeof Code, 0, 0) == UC_ERR_OK;
  uint8_t Stored[2] = {};
  Ran = Ran && uc_mem_read(Uc, kCode + 0x800, &Stored[0], 1) == UC_ERR_OK &&
        uc_mem_read(Uc, kData, &Stored[1], 1) == UC_ERR_OK && Stored[0] == 1 && Stored[1] == 2;
  uc_close(Uc);
  return Ran && gReached.load() == kAllReached;
}

emu::EmulatorRepairStatus Decide() {
  emu::EmulatorRepairStatus S;
  unsigned Major = 0, Minor = 0;
  unsigned Combined = uc_version(&Major, &Minor);
  (void)Combined;
  LoadedLibrary Loaded = FindLibrary();
  const std::string &Id = Loaded.Id;
  S.Library = "Unicorn " + std::to_string(Major) + "." + std::to_string(Minor) +
              (Id.empty() ? std::string() : ", build ID " + Id);
  if (const char *Setting = std::getenv("BOARDSIM_EMULATOR_REPAIR"); Setting != nullptr && std::strcmp(Setting, "off") == 0) {
    S.Why = "turned off by BOARDSIM_EMULATOR_REPAIR=off";
    return S;
  }
  if (Major != 2 || Minor != 0) {
    S.Why = "made for Unicorn 2.0, not this version";
    return S;
  }
  bool Known = false;
  for (const char *Build : kKnownBuilds) {
    Known = Known || Id == Build;
  }
  if (!Known) {
    S.Why = Loaded.Path.empty() ? "the emulator is not a shared library libunicorn.so (linked in statically?)"
            : Id.empty()        ? "the emulator library has no build ID"
                                : "not a build of the library the repair was checked against";
    return S;
  }
  for (const char *Name : kReplaced) {
    Dl_info Of = {};
    void *Found = LibraryFunction(Name);
    if (Found == nullptr || dladdr(Found, &Of) == 0 || Of.dli_fname == nullptr || Of.dli_fname != Loaded.Path) {
      S.Why = std::string("the library exports no ") + Name;
      return S;
    }
  }
  for (const char *Name : kUsed) {
    if (LibraryFunction(Name) == nullptr) {
      S.Why = std::string("the library exports no ") + Name;
      return S;
    }
  }
  gReached = 0;
  gState = kProbing;
  bool Reached = ProbeReachesEveryReplacement();
  gState = Reached ? kActive : kOff;
  S.Active = Reached;
  S.Why = Reached ? "the library calls every replaced function, checked at start"
                  : "the library does not call every replaced function through its symbol (checked at start)";
  return S;
}
} // namespace

extern "C" {
struct page_collection;
struct uc_struct;
struct CPUState;

__attribute__((visibility("default"))) page_collection *page_collection_lock_x86_64(uc_struct *Uc, uint64_t Start,
                                                                                    uint64_t End) {
  int S = gState.load(std::memory_order_relaxed);
  if (S == kActive) {
    if (emu::GuestCpu::StoresWatched()) {
      // The store's host memory, from its place in the emulator's RAM.
      using HostOf = void *(*)(uc_struct *, void *, uint64_t);
      static const HostOf Host = Library<HostOf>("qemu_map_ram_ptr_x86_64");
      emu::GuestCpu::StoreReached(static_cast<const uint8_t *>(Host(Uc, nullptr, Start)), End - Start);
    }
    return nullptr; // only ever handed back to the unlock below
  }
  if (S == kProbing) {
    gReached |= kLockReached;
  }
  using Lock = page_collection *(*)(uc_struct *, uint64_t, uint64_t);
  static const Lock Real = Library<Lock>("page_collection_lock_x86_64");
  return Real(Uc, Start, End);
}

__attribute__((visibility("default"))) void page_collection_unlock_x86_64(page_collection *Pages) {
  int S = gState.load(std::memory_order_relaxed);
  if (S == kActive) {
    return;
  }
  if (S == kProbing) {
    gReached |= kUnlockReached;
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
  int S = gState.load(std::memory_order_relaxed);
  if (S == kProbing) {
    gReached |= kSetPageReached;
  }
  // The regions the processor knows are guest-physical memory.
  if (S == kActive && emu::GuestCpu::StoresNeedNoChecks(Cpu, Physical & ~(emu::kPageSize - 1))) {
    using SetDirty = void (*)(CPUState *, uint64_t);
    static const SetDirty MarkDirty = Library<SetDirty>("tlb_set_dirty_x86_64");
    MarkDirty(Cpu, Page);
    gPagesMarked++;
  }
}
}

namespace emu {

const EmulatorRepairStatus &EmulatorRepair() {
  static const EmulatorRepairStatus Status = Decide();
  return Status;
}

std::string EmulatorRepairLine() {
  const EmulatorRepairStatus &S = EmulatorRepair();
  return std::string("store-path repair: ") + (S.Active ? "active" : "off") + " (" + S.Library + "; " + S.Why + ")";
}

uint64_t EmulatorPatchUses() { return gPagesMarked; }

void ForgetFastPages(void *EmulatorCpu) {
  if (gState.load(std::memory_order_relaxed) == kActive && EmulatorCpu != nullptr) {
    using Flush = void (*)(void *);
    static const Flush FlushTlb = Library<Flush>("tlb_flush_x86_64");
    FlushTlb(EmulatorCpu);
  }
}

} // namespace emu
