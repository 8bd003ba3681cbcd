// The DXE dispatcher's decision for BoardConfigDxe. The driver starts when
// its dependency expression holds: the expression that ships with it
// (build/BoardConfigDxe.depex, compiled by mkfv from
// integration/BoardConfigDxe.depex.txt), evaluated the way the DXE core
// evaluates it against the protocols installed on the board. Until then the
// board goes on with its platform steps and tries again after each one.
#pragma once

#include "uefi/Base.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Board;

struct DepexVerdict {
  bool Holds = false;
  std::vector<EFI_GUID> Missing; // pushed GUIDs that were not installed, in expression order
  std::string Fault;             // why the expression cannot be evaluated, when it cannot
};

// Evaluates a DXE dependency expression (PI opcodes) with Installed telling
// whether a protocol is there. BEFORE, AFTER and SOR depend on other drivers
// or on a Schedule() call that the board does not model: they never hold.
DepexVerdict EvaluateDxeDepex(const std::vector<uint8_t> &Code,
                              const std::function<bool(const EFI_GUID &)> &Installed);

// The dependency expression BoardConfigDxe ships with.
const std::vector<uint8_t> &BoardConfigDxeDepex();

// BoardConfigDxe's expression against board B's protocol database. The
// board's boot services serve Stall from the start, so the Metronome
// architectural protocol counts as installed.
DepexVerdict EvaluateBoardConfigDxeDepex(const Board &B);

// "PcdProtocol", "PcdProtocol and MetronomeArchProtocol": the missing
// protocols of a verdict for the log.
std::string MissingText(const DepexVerdict &V);

} // namespace sim
