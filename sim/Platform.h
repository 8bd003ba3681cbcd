// The platform around the modules: the actions it takes after the DXE driver
// entry has returned (installing protocols, signalling the end of DXE,
// calling the board hooks), each named in board files.
#pragma once

#include "sim/Description.h"

#include <map>
#include <string>
#include <vector>

namespace sim {

class Board;

struct PlatformAction {
  const char *Help;
  StepValidator Validate;
  void (*Run)(Board &B, const nlohmann::json &Arguments);
};

const std::map<std::string, PlatformAction> &PlatformActions();

// What a board does when its file names no steps: the usual end of a DXE
// phase.
std::vector<PlatformStep> DefaultPlatformSteps();

// A validator for actions that take no settings.
void NoArguments(const JsonReader &R, const nlohmann::json &Arguments, const std::string &Path);

} // namespace sim
