// Checkpoints of the debugged processor, so that going back costs about the
// same at any depth of a boot: a checkpoint holds the processor (the
// emulator's whole state and the hang rules' counters), the guest memory
// the boot wrote (pages shared with the checkpoint before while they stay
// the same) and the board's registers, clock, CMOS and trace length
// (sim::Board::Registers). Going back restores the nearest checkpoint before
// the wanted instruction and runs forward from it.
//
// A checkpoint holds only what the processor changes between two effects
// that the board keeps elsewhere (a service call, a call into the image, an
// access of a device with state of its own: GuestCpu::UntrackedEffects).
// Each such effect starts a new stretch and drops the checkpoints of the
// one before, which could not give the board back; going back past the
// start of the stretch replays the boot from its start, as without
// checkpoints. Long loops and computations, where the cost of replaying
// grows, are single stretches.
#pragma once

#include "emu/Guest.h"
#include "sim/Board.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace emu {

// Guest memory as a checkpoint keeps it: every page of the writable regions
// that the process has touched (resident or swapped; the others read zero).
class MemoryImage {
public:
  // Pages equal to Previous's are shared with it rather than copied.
  static MemoryImage Take(const AddressSpace &Space, const MemoryImage *Previous);
  // Puts every page back as it was; pages touched since are zeroed. Code
  // translated from a changed executable page is dropped.
  void Restore(GuestCpu &Cpu) const;

  using PageBytes = std::array<uint8_t, kPageSize>;
  struct Page {
    uint64_t Guest;
    uint8_t *Host;
    bool Executable;
    std::shared_ptr<const PageBytes> Bytes;
  };
  const std::vector<Page> &Pages() const { return Kept; }

private:
  std::vector<Page> Kept; // by guest address
};

struct Checkpoint {
  uint64_t Position = 0; // the instruction the processor stands before
  std::shared_ptr<const GuestCpu::State> Cpu;
  MemoryImage Memory;
  sim::Board::Registers Board;
};

// The checkpoints of one stretch, thinned to a budget: when there are more
// than kMaxCount, or they hold more than kMaxBytes, the one whose removal
// leaves the smallest gap for its distance from the newest goes (never the
// first or the newest), so that they lie dense near the present and
// sparser further back.
class CheckpointList {
public:
  static constexpr size_t kMaxCount = 64;
  static constexpr size_t kMaxBytes = 64u << 20;

  void Clear();
  bool Empty() const { return List.empty(); }
  size_t Count() const { return List.size(); }
  // Adds a checkpoint after every other, thinning the list to its budget.
  void Add(Checkpoint C);
  // The latest checkpoint at or before Position; null when none.
  const Checkpoint *AtOrBefore(uint64_t Position) const;
  // The earliest after Position; null when none.
  const Checkpoint *After(uint64_t Position) const;
  // Drops the checkpoints after Position (a change of the history there).
  void DropAfter(uint64_t Position);
  // The memory they hold, each shared page counted once.
  size_t Bytes() const { return Total; }

private:
  void Thin();
  void Count(const Checkpoint &C, int Step); // +1 when added, -1 when dropped
  std::vector<Checkpoint> List; // by position
  std::unordered_map<const void *, size_t> Holders; // checkpoints that hold each page's bytes
  size_t Total = 0;
};

} // namespace emu
