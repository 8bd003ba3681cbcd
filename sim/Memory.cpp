// The board's RAM arena: one mapping below 4 GiB, handed out in order and
// never reused, so that a stale pointer in the firmware reads freed memory of
// its own rather than someone else's.
#include "sim/Memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

Memory::Memory(size_t CapacityBytes) : Capacity(CapacityBytes) {
  void *Mapping = mmap(nullptr, Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
                       -1, 0);
  if (Mapping == MAP_FAILED) {
    // Some sandboxes refuse MAP_32BIT; the board still works, only 32-bit
    // BARs can no longer point into its RAM.
    Mapping = mmap(nullptr, Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (Mapping == MAP_FAILED) {
    std::perror("virtual board RAM");
    std::abort();
  }
  Base = static_cast<uint8_t *>(Mapping);
}

Memory::~Memory() { munmap(Base, Capacity); }

void *Memory::Allocate(uint64_t Size, uint32_t Type) {
  uint64_t Rounded = (Size + 15) & ~uint64_t(15);
  if (Rounded == 0) {
    Rounded = 16;
  }
  if (Rounded > Capacity - Used) {
    return nullptr;
  }
  uint8_t *Block = Base + Used;
  Used += Rounded;
  Blocks[(uint64_t)(uintptr_t)Block] = Allocation{Size, Type, false};
  return Block;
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
  uint64_t Start = (uint64_t)(uintptr_t)Base;
  return Address >= Start && Size <= Capacity && Address - Start <= Capacity - Size;
}

const Allocation *Memory::Find(const void *Address) const {
  auto It = Blocks.find((uint64_t)(uintptr_t)Address);
  return It == Blocks.end() ? nullptr : &It->second;
}

} // namespace sim
