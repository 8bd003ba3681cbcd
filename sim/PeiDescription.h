// The "pei" section of a board description: what the PEI phase of a boot
// holds (the Setup variable, the strap bytes, how the BMC and the platform's
// PPIs answer, injected PEI service failures) and in which order the PEI core
// installs the platform's PPIs and dispatches the board's PEI module.
#pragma once

#include "sim/Dxe.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

class JsonReader;
struct BoardDescription;
class Board;

// The BMC behind the BMC transport PPI: the first Failures requests fail
// with FailStatus and leave FailCount (at most the room given) as the
// response count; every later one answers with AnswerStatus and AnswerCount.
struct PeiBmcSettings {
  unsigned Failures = 0;
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
  uint8_t FailCount = 0;
  EFI_STATUS AnswerStatus = EFI_SUCCESS;
  uint8_t AnswerCount = 1;
};

// The board's I2C bus 5: the multiplexer at 0x71 and, behind its channel 4,
// the strap devices at 0x39 (byte A) and 0x3A (byte B). Accesses to the
// devices listed fail with FailStatus.
struct PeiI2cSettings {
  uint8_t StrapA = 0;
  uint8_t StrapB = 0;
  uint8_t MuxInitial = 0;
  std::set<uint8_t> FailRead;
  std::set<uint8_t> FailWrite;
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
};

struct PeiDescription {
  bool Present = false; // the file has a "pei" section

  // What the PEI core does, in order: install a platform PPI by its name, or
  // dispatch the board's module ("BoardConfigPei").
  std::vector<std::string> Sequence;

  // The Setup variable's contents; none when the platform has no Setup.
  std::optional<std::vector<uint8_t>> Setup;

  PeiBmcSettings Bmc;
  PeiI2cSettings I2c;
  EFI_STATUS SmbusStatus = EFI_SUCCESS;
  EFI_STATUS StallStatus = EFI_SUCCESS;
  EFI_STATUS ChannelTableStatus = EFI_SUCCESS;
  bool ChannelTableFills = true; // whether the channel table PPI writes the three tables
  EFI_STATUS ChannelProgramStatus = EFI_SUCCESS;

  // Injected failures of PEI services: "AllocatePool", "InstallPpi",
  // "NotifyPpi", "LocatePpi" (by GUID).
  std::vector<Fault> Faults;
};

// The order of a usual PEI phase: the PCD and variable PPIs, the board's
// module, then the platform PPIs the module waits for.
std::vector<std::string> DefaultPeiSequence();

// Whether the PEI core of a boot dispatches the board's PEI module: the
// description has a "pei" section whose sequence names the module.
bool DispatchesPeiModule(const PeiDescription &P);

// The names that a sequence may hold.
const std::vector<std::string> &PeiSequenceNames();

// Parses the "pei" section (registered in the table of sections).
void ParsePeiSection(const JsonReader &R, const nlohmann::json &Node, const std::string &Path, BoardDescription &D);

// Gives a fresh board the PEI settings of a description.
void ApplyPeiDescription(const PeiDescription &P, Board &B);

// Runs the PEI phase of one boot on an attached board: the PEI core starts,
// then the sequence runs.
void RunPeiPhase(Board &B, const PeiDescription &P);

} // namespace sim
