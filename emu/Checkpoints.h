// Checkpoints of the debugged processor, so that going back costs about the
// same at any depth of a boot: a checkpoint holds the processor (the
// emulator's whole state and the hang rules' counters), the guest memory
// the boot wrote (pages shared with the checkpoint before while they stay
// the same) and the whole board: its registers, clock, CMOS and trace, its
// services and every device (sim::Board::State). Going back restores the
// nearest checkpoint before the wanted instruction and runs forward from it.
//
// A checkpoint resumes the call into the image that it was taken in (the
// entry point, a notify function, a call a service made), whose frames on
// the host's stack are the board's: it serves while that call is the
// innermost one in progress, and goes when the call returns. Between calls
// from the board, the board runs code of its own that no checkpoint holds;
// so does a change that GuestCpu::UntrackedEffects counts (a device mapped,
// a part of the board made on first use), which drops them all. Going back
// where none serves replays the boot from its start.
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
  uint64_t Call = 0;     // the call into the image it resumes (GuestCpu::Calls)
  std::shared_ptr<const GuestCpu::State> Cpu;
  MemoryImage Memory;
  sim::Board::State Board;
};

// The checkpoints of a boot, thinned to a budget: when there are more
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
  // The latest checkpoint at or before Position; null when none. With
  // Calls, the latest of one of those calls.
  const Checkpoint *AtOrBefore(uint64_t Position) const;
  const Checkpoint *AtOrBefore(uint64_t Position, const std::vector<uint64_t> &Calls) const;
  // Drops the checkpoints of the calls that are no longer in progress.
  void DropEndedCalls(const std::vector<uint64_t> &InProgress);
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
