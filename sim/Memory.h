// RAM of the virtual board that the firmware reads and writes directly: pool,
// the HOB list, BAR memory, shared buffers. In the host build its addresses
// are host pointers, all below 4 GiB so that 32-bit registers can hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

struct Allocation {
  uint64_t Size = 0;
  uint32_t Type = 0; // EFI_MEMORY_TYPE, or kBoardMemory for the board's own
  bool Freed = false;
};

constexpr uint32_t kBoardMemory = 0xFFFFFFFF;

class Memory {
public:
  explicit Memory(size_t Capacity = 64u << 20);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // Zero-filled, 16-byte aligned. Returns nullptr when the arena is full.
  void *Allocate(uint64_t Size, uint32_t Type = kBoardMemory);
  // False when Address is not the start of a live allocation.
  bool Free(void *Address);
  // True when [Address, Address + Size) lies inside the arena.
  bool Contains(uint64_t Address, uint64_t Size) const;
  // The allocation that starts at Address, or nullptr.
  const Allocation *Find(const void *Address) const;
  const std::map<uint64_t, Allocation> &Allocations() const { return Blocks; }
  uint64_t BaseAddress() const { return (uint64_t)(uintptr_t)Base; }

private:
  uint8_t *Base = nullptr;
  size_t Capacity = 0;
  size_t Used = 0;
  std::map<uint64_t, Allocation> Blocks;
};

} // namespace sim
