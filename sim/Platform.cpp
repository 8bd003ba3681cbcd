// Platform actions of the virtual board.
#include "sim/Platform.h"
#include "sim/Board.h"
#include "sim/SetupItems.h"
#include "sim/S3Board.h"

#include "BoardGuids.h"

namespace sim {

using nlohmann::json;

void NoArguments(const JsonReader &R, const json &Arguments, const std::string &Path) {
  R.Object(Arguments, Path, {"action"});
}

namespace {

// Interfaces of platform protocols whose members the driver never calls;
// only their presence matters.
uint64_t gLateInitTriggerInterface;
uint64_t gSmmReadyToLockInterface;

void InstallLateInitTrigger(Board &B, const json &) {
  B.Dxe.Install(gLateInitTriggerProtocolGuid, &gLateInitTriggerInterface);
}

void InstallSmmReadyToLock(Board &B, const json &) {
  B.Dxe.Install(gEfiDxeSmmReadyToLockProtocolGuid, &gSmmReadyToLockInterface);
}

void InstallPcdProtocol(Board &B, const json &) { B.Dxe.Install(gPcdProtocolGuid, &B.Pcd.Protocol); }

void SignalEndOfDxe(Board &B, const json &) { B.Dxe.SignalGroup(gEfiEndOfDxeEventGroupGuid); }

void StallAction(Board &B, const json &Arguments) {
  uint64_t Microseconds = Arguments.value("us", (uint64_t)0);
  B.AdvanceUs(Microseconds);
}

void ValidateStall(const JsonReader &R, const json &Arguments, const std::string &Path) {
  R.Object(Arguments, Path, {"us"});
  if (!Arguments.contains("us")) {
    R.Fail(Path + ".us", "the time to wait in microseconds");
  }
  R.Unsigned(Arguments["us"], Path + ".us");
}

} // namespace

const std::map<std::string, PlatformAction> &PlatformActions() {
  static const std::map<std::string, PlatformAction> Table = {
      {"installLateInitTrigger", {"install LateInitTriggerProtocol", NoArguments, InstallLateInitTrigger}},
      {"installSmmReadyToLock", {"install the DXE SMM ready-to-lock protocol", NoArguments, InstallSmmReadyToLock}},
      {"installPcdProtocol", {"install the PCD protocol", NoArguments, InstallPcdProtocol}},
      {"getMacAddresses", {"ask the board hooks for the onboard MAC addresses", NoArguments, GetMacAddressesAction}},
      {"signalEndOfDxe", {"signal the end-of-DXE event group", NoArguments, SignalEndOfDxe}},
      {"wait", {"let virtual time pass", ValidateStall, StallAction}},
      {"writeS3Table", {"write an S3 save table into the S3 record", ValidateWriteS3Table, WriteS3TableAction}},
      {"installSmmCommunication", {"install the SMM Communication protocol", NoArguments, InstallSmmCommunicationAction}},
  };
  return Table;
}

std::vector<PlatformStep> DefaultPlatformSteps() {
  std::vector<PlatformStep> Steps;
  for (const char *Action : {"installLateInitTrigger", "installSmmReadyToLock", "signalEndOfDxe"}) {
    if (PlatformActions().count(Action) != 0) {
      Steps.push_back({Action, json::object()});
    }
  }
  return Steps;
}

} // namespace sim
