// The board's RAM arenas: mappings at fixed addresses, handed out in order
// and never reused within a boot, so that a stale pointer in the firmware
// reads freed memory of its own rather than someone else's, and so that two
// runs of the same board give the same addresses.
#include "sim/Memory.h"
#include "sim/FirmwareStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace sim {

namespace {
void *MapAt(uint64_t Address, uint64_t Size) {
  void *Want = (void *)(uintptr_t)Address;
  void *Got = mmap(Want, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (Got == MAP_FAILED) {
    return nullptr;
  }
  if (Got != Want) { // a kernel that takes the address only as a hint
    munmap(Got, Size);
    return nullptr;
  }
  return Got;
}

} // namespace

void ZeroTouchedPages(uint8_t *Start, uint64_t Size) {
  const uint64_t Page = (uint64_t)sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> Resident((Size + Page - 1) / Page);
  if (mincore(Start, Size, Resident.data()) != 0) {
    std::memset(Start, 0, Size);
    return;
  }
  for (size_t Index = 0; Index < Resident.size(); Index++) {
    if ((Resident[Index] & 1) != 0) {
      std::memset(Start + Index * Page, 0, std::min<uint64_t>(Page, Size - Index * Page));
    }
  }
}

namespace {
// Arenas given back, kept mapped for the next board: a fresh mapping costs a
// page fault for every page a boot touches, which is most of what a boot of
// host-compiled firmware costs. An arena comes back zeroed.
class ArenaCache {
public:
  static ArenaCache &Get() {
    static ArenaCache Cache;
    return Cache;
  }

  uint8_t *Take(uint64_t Address, uint64_t Size) {
    std::lock_guard<std::mutex> Hold(Lock);
    for (auto It = Kept.begin(); It != Kept.end(); ++It) {
      if ((uint64_t)(uintptr_t)It->first == Address && It->second == Size) {
        uint8_t *Start = It->first;
        Kept.erase(It);
        return Start;
      }
    }
    return nullptr;
  }

  // Used: how much of the arena the board handed out, from its start.
  void Give(uint8_t *Start, uint64_t Size, uint64_t Used) {
    bool Clean = Scrub(Start, Size, Used);
    std::lock_guard<std::mutex> Hold(Lock);
    if (Clean && Kept.size() < kKeep) {
      Kept.push_back({Start, Size});
    } else {
      munmap(Start, Size);
    }
  }

private:
  static constexpr size_t kKeep = 4;

  // Zeroes what a boot wrote. The part handed out: the pages of it that are
  // resident (the others read zero already). The rest, where only a stray
  // write could have gone: a fresh mapping in its place, which costs next
  // to nothing when nothing is there (looking for resident pages across the
  // whole arena would cost more than the rest of a boot). False when the
  // arena could not be made clean.
  static bool Scrub(uint8_t *Start, uint64_t Size, uint64_t Used) {
    const uint64_t Page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t Head = Used >= Size ? Size : std::min(Size, (Used + Page - 1) / Page * Page);
    ZeroTouchedPages(Start, Head);
    if (Head == Size) {
      return true;
    }
    void *Fresh = mmap(Start + Head, Size - Head, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return Fresh == Start + Head;
  }

  std::mutex Lock;
  std::vector<std::pair<uint8_t *, uint64_t>> Kept;
};
} // namespace

void FixedRegion::Map(uint64_t FirstSlot, uint64_t SlotStride, unsigned Slots, uint64_t Size) {
  // The firmware's stack takes its place before any arena does, so that no
  // arena, now or later, lies where the firmware's frames are.
  FirmwareStack();
  Release();
  Length = Size;
  for (unsigned Slot = 0; Slot < Slots && Start == nullptr; Slot++) {
    uint64_t Address = FirstSlot + Slot * SlotStride;
    Start = ArenaCache::Get().Take(Address, Size);
    if (Start == nullptr) {
      Start = static_cast<uint8_t *>(MapAt(Address, Size));
    }
  }
  if (Start == nullptr) {
    // Every slot taken (many boards alive at once): any address of the same
    // kind still works, only the addresses differ from run to run.
    int Flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (FirstSlot < (1ull << 32) ? MAP_32BIT : 0);
    void *Mapping = mmap(nullptr, Size, PROT_READ | PROT_WRITE, Flags, -1, 0);
    if (Mapping == MAP_FAILED) {
      std::perror("virtual board RAM");
      std::abort();
    }
    Start = static_cast<uint8_t *>(Mapping);
  }
}

FixedRegion::~FixedRegion() { Release(); }

void FixedRegion::Release(uint64_t Used) {
  if (Start != nullptr) {
    ArenaCache::Get().Give(Start, Length, Used);
  }
  Start = nullptr;
  Length = 0;
}

bool FixedRegion::Contains(uint64_t Address, uint64_t Size) const {
  uint64_t First = (uint64_t)(uintptr_t)Start;
  return Start != nullptr && Address >= First && Size <= Length && Address - First <= Length - Size;
}

Memory::Memory(size_t Capacity) {
  Low.Map(kLowArenaBase, kLowArenaStride, kLowArenaSlots, Capacity);
  Spans.push_back({Low.Address(), Low.Size()});
}

void Memory::AddHighArena(size_t Capacity) {
  if (!HasHighArena()) {
    High.Map(kHighArenaBase, kHighArenaStride, kHighArenaSlots, Capacity);
    Spans.push_back({High.Address(), High.Size()});
  }
}

bool Memory::Held(uint64_t Address) const {
  for (auto [Start, Size] : Spans) {
    if (Address >= Start && Address - Start < Size) {
      return true;
    }
  }
  return false;
}

void *Memory::Take(FixedRegion &Region, size_t &Used, uint64_t Size, uint32_t Type) {
  uint64_t Rounded = (Size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
  if (Rounded == 0) {
    Rounded = kBlockAlignment;
  }
  if (Region.Base() == nullptr || Size > Region.Size() || Rounded > Region.Size() - Used) {
    return nullptr;
  }
  uint8_t *Block = Region.Base() + Used;
  Used += Rounded;
  Blocks[(uint64_t)(uintptr_t)Block] = Allocation{Size, Type, false};
  return Block;
}

void *Memory::Allocate(uint64_t Size, uint32_t Type) { return Take(Low, LowUsed, Size, Type); }

void *Memory::AllocateDxePool(uint64_t Size, uint32_t Type) {
  return HasHighArena() ? Take(High, HighUsed, Size, Type) : Allocate(Size, Type);
}

bool Memory::Free(void *Address) {
  auto It = Blocks.find((uint64_t)(uintptr_t)Address);
  if (It == Blocks.end() || It->second.Freed) {
    return false;
  }
  It->second.Freed = true;
  return true;
}

bool Memory::Contains(uint64_t Address, uint64_t Size) const {
  return Low.Contains(Address, Size) || High.Contains(Address, Size);
}

const Allocation *Memory::Find(const void *Address) const {
  auto It = Blocks.find((uint64_t)(uintptr_t)Address);
  return It == Blocks.end() ? nullptr : &It->second;
}

void Memory::Release() {
  Low.Release(LowUsed);
  High.Release(HighUsed);
}

} // namespace sim
