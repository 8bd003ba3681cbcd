// Boots a described board: builds the virtual board from its description,
// runs the firmware on it (PEI, then DXE and the platform's steps), and boots
// again with CMOS kept when a boot ends in a reset.
#pragma once

#include "sim/Board.h"
#include "sim/Description.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

struct BootRecord {
  enum class End { Completed, Reset, Halted, DeadLoop, Fault } How = End::Completed;
  unsigned Number = 0;
  std::optional<EFI_STATUS> EntryStatus; // the DXE image entry's result, when it returned
  std::optional<HaltRecord> Halt;
  uint64_t TimeUs = 0;
};

const char *EndName(BootRecord::End How);

// Sets up a fresh board from a description: CPU, tokens, HOB list, faults,
// CMOS, devices and platform peers.
void ApplyDescription(const BoardDescription &D, Board &B);

// Returns the DXE driver's module-wide variables to their load-time values,
// as a new load of the image would find them.
void ResetDxeDriverState();

// Runs the DXE driver's image entry on an attached board once its dependency
// expression holds (sim/Dispatch.h), and the platform steps of the
// description; the entry's status, or nothing when the driver never started.
// Throws BoardStop when the boot ends early.
std::optional<EFI_STATUS> RunDxePhase(Board &B, const BoardDescription &D);

class Runner {
public:
  explicit Runner(BoardDescription Description);

  // Called on each new board after the description is applied and before any
  // firmware runs.
  std::function<void(Board &)> Prepare;

  // How each board reaches the firmware; host-compiled code when empty.
  std::function<std::shared_ptr<FirmwareWay>(Board &)> Way;
  // The DXE pool from board RAM above 4 GiB.
  bool DxePoolAbove4G = false;

  std::vector<BootRecord> Run();

  const BoardDescription &Description() const { return D; }
  // The boards of the boots run so far, oldest first; each keeps its trace.
  const std::vector<std::unique_ptr<Board>> &Boards() const { return BoardList; }

private:
  BoardDescription D;
  std::vector<std::unique_ptr<Board>> BoardList;
};

} // namespace sim
