// Repairs to the CPU emulator's store path (emu/EmulatorPatch.cpp).
#pragma once

#include <cstdint>

namespace emu {

// How many TLB entries were marked for the fast store path so far, on this
// thread: zero after a boot means that the emulator's own functions ran
// instead (another Unicorn version, or an executable that does not export
// the repairs).
uint64_t EmulatorPatchUses();

// Takes every page of the processor (the emulator's own CPU state, as the
// repair saw it) off the fast store path, so that its stores are checked
// again: for a watch on data set while it runs.
void ForgetFastPages(void *EmulatorCpu);

} // namespace emu
