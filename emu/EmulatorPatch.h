// Repairs to the CPU emulator's store path (emu/EmulatorPatch.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// Whether the repair acts in this process, and why (or why not): it acts
// only on a library build it knows (its version and the GNU build ID of the
// loaded libunicorn file) whose internal calls a probe at start showed to
// reach every function the repair replaces. Otherwise the emulator's own
// functions do all the work: the runner is as correct, and slower.
struct EmulatorRepairStatus {
  bool Active = false;
  std::string Library; // "Unicorn 2.0.1, build ID f439..."
  std::string Why;     // a sentence: what decided it
};
// Decided once, at the first call (every processor asks before it starts).
// BOARDSIM_EMULATOR_REPAIR=off in the environment turns the repair off.
const EmulatorRepairStatus &EmulatorRepair();
// One line for --version and the benchmarks: "store-path repair: active
// (...)" or "store-path repair: off (...)".
std::string EmulatorRepairLine();

// How many TLB entries were marked for the fast store path so far, on this
// thread: zero after a boot means that the repair is off.
uint64_t EmulatorPatchUses();

// Takes every page of the processor (the emulator's own CPU state, as the
// repair saw it) off the fast store path, so that its stores are checked
// again: for a watch on data set while it runs.
void ForgetFastPages(void *EmulatorCpu);

} // namespace emu
