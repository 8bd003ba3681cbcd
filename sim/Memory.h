// RAM of the virtual board that the firmware reads and writes directly: pool,
// the HOB list, BAR memory, shared buffers. Its addresses are host pointers
// that are the same in every run: the arena sits at a fixed address below
// 2 GiB (so that 32-bit registers and the IA-32 PEI module can hold them), and
// blocks are handed out in order. The image runner maps the same host memory
// into the emulated processor at the same addresses, so a pointer means the
// same thing to the board, to host-compiled firmware and to the images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace sim {

struct Allocation {
  uint64_t Size = 0;
  uint32_t Type = 0; // EFI_MEMORY_TYPE, or kBoardMemory for the board's own
  bool Freed = false;
};

constexpr uint32_t kBoardMemory = 0xFFFFFFFF;

// Blocks start on this boundary. It is wider than any pointer-holding record
// of the firmware in either pointer width, so a record of three pointers
// takes the same room in the IA-32 image as in 64-bit host code and every
// later block keeps its address whichever way the firmware runs.
constexpr uint64_t kBlockAlignment = 64;

// Zeroes the pages of [Start, Start + Size), a private anonymous mapping,
// that were ever touched (the resident ones); the others read zero already.
// Start is page-aligned.
void ZeroTouchedPages(uint8_t *Start, uint64_t Size);

// A mapping of host memory at a fixed address, the first free one of a row of
// slots.
class FixedRegion {
public:
  FixedRegion() = default;
  ~FixedRegion();
  // Maps Size bytes at the first free slot (the address of any free memory of
  // the same kind when every slot is taken).
  void Map(uint64_t FirstSlot, uint64_t SlotStride, unsigned Slots, uint64_t Size);
  FixedRegion(const FixedRegion &) = delete;
  FixedRegion &operator=(const FixedRegion &) = delete;

  uint8_t *Base() const { return Start; }
  uint64_t Address() const { return (uint64_t)(uintptr_t)Start; }
  uint64_t Size() const { return Length; }
  bool Contains(uint64_t Address, uint64_t Size) const;
  // Gives the memory back, zeroed, for the next region at the same place;
  // the region is empty afterwards. Used: how much of it, from its start,
  // was handed out (the rest is still zero unless a stray write reached it).
  void Release(uint64_t Used = UINT64_MAX);

private:
  uint8_t *Start = nullptr;
  uint64_t Length = 0;
};

class Memory {
public:
  explicit Memory(size_t Capacity = 64u << 20);
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // Zero-filled, kBlockAlignment aligned. Returns nullptr when the arena is
  // full.
  void *Allocate(uint64_t Size, uint32_t Type = kBoardMemory);
  // The same for the DXE pool: from the arena above 4 GiB when the board has
  // one (AddHighArena), else from the one below 2 GiB.
  void *AllocateDxePool(uint64_t Size, uint32_t Type);
  // False when Address is not the start of a live allocation.
  bool Free(void *Address);
  // True when [Address, Address + Size) lies inside an arena.
  bool Contains(uint64_t Address, uint64_t Size) const;
  // The allocation that starts at Address, or nullptr.
  const Allocation *Find(const void *Address) const;
  const std::map<uint64_t, Allocation> &Allocations() const { return Blocks; }

  // A second arena above 4 GiB, for boards whose DXE pool lives there.
  void AddHighArena(size_t Capacity = 16u << 20);
  bool HasHighArena() const { return High.Size() != 0; }

  // The arenas, for mapping them into the emulated processor.
  const FixedRegion &LowArena() const { return Low; }
  const FixedRegion &HighArena() const { return High; }

  // Gives the memory back once a boot is over, so that the next board finds
  // the arena at the same address. Allocations stay listed; nothing may be
  // read through their addresses afterwards.
  void Release();
  // Whether Address lies in an arena, now or before the release: for
  // reading a trace after the boot.
  bool Held(uint64_t Address) const;

  // Hands the allocator's state to Keep (Board::Keep): what is handed out.
  template <typename F> void KeepState(F &&Keep) { Keep(LowUsed, HighUsed, Blocks); }

private:
  void *Take(FixedRegion &Region, size_t &Used, uint64_t Size, uint32_t Type);

  FixedRegion Low;
  FixedRegion High;
  std::vector<std::pair<uint64_t, uint64_t>> Spans; // every arena mapped: start, size
  size_t LowUsed = 0;
  size_t HighUsed = 0;
  std::map<uint64_t, Allocation> Blocks;
};

// Where the arenas sit: the first free slot of each row.
// The low row ends below 2 GiB, where an address sanitizer keeps its shadow.
constexpr uint64_t kLowArenaBase = 0x10000000;
constexpr uint64_t kLowArenaStride = 0x04000000;
constexpr unsigned kLowArenaSlots = 27;
constexpr uint64_t kHighArenaBase = 0x200000000000;
constexpr uint64_t kHighArenaStride = 0x100000000;
constexpr unsigned kHighArenaSlots = 64;

} // namespace sim
