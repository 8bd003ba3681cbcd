// The stack on which host-compiled firmware runs when the board calls it.
//
// The firmware hands a debugger the address of its own stack text in a
// 32-bit register (EAX of the debug-trap write). On the host's own stack, far
// above 4 GiB, that address is cut to its low 32 bits and can then name any
// address below 4 GiB, board RAM among them, so the host trace would show
// a board address where the images show one outside board RAM. This stack is
// mapped below 2 GiB, beside the board's RAM row and before any arena, and
// is never unmapped: every address the firmware's frames take is
// whole in 32 bits and never one that a board holds, as with the images,
// whose stack lies in guest memory outside board RAM.
#pragma once

#include "sim/Memory.h"

#include <cstdint>
#include <functional>

namespace sim {

// Where the stack is mapped: just below the first slot of the low arena row,
// leaving the room above the row to arenas that find every slot taken.
constexpr uint64_t kFirmwareStackSize = 1u << 20; // a boot of the host build takes some 8 KiB
constexpr uint64_t kFirmwareStackBase = kLowArenaBase - kFirmwareStackSize;
// The lowest part of the stack is a guard that faults: wide enough that no
// frame of the firmware or of the board steps over it (the firmware is also
// compiled to probe every page of a frame larger than one page).
constexpr uint64_t kFirmwareStackGuard = 64u << 10;

struct FirmwareStackSpan {
  uint64_t Start = 0;
  uint64_t Size = 0;
  bool Contains(uint64_t Address) const { return Address >= Start && Address - Start < Size; }
};

// Maps the stack on first use (at kFirmwareStackBase, or at any free address
// below 2 GiB when that one is taken) and says where it lies. Its lowest
// kFirmwareStackGuard bytes are a guard: an overflow faults instead of
// running into the arena below.
FirmwareStackSpan FirmwareStack();

// Runs Call on the firmware stack and returns when it returns, or throws what
// it throws (a board stop ends a boot that way). A call made while already on
// the stack (a notify function run from a service the firmware called) runs
// in place. Boots run one at a time, as the firmware's module-wide variables
// require: a call from another thread while one runs is refused
// (std::runtime_error).
void RunOnFirmwareStack(const std::function<void()> &Call);

} // namespace sim
