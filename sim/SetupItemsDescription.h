// Board-file settings of the Setup item control protocol and of the
// late-init trigger's installation before the driver's entry.
#pragma once

#include <string>

namespace sim {

struct SetupItemsDescription {
  // "present", "absent", or "failing" (every HideItem answers
  // EFI_DEVICE_ERROR and hides nothing).
  std::string Mode = "present";
  // Install LateInitTriggerProtocol once before the driver's entry runs.
  bool TriggerBeforeEntry = false;
};

} // namespace sim
