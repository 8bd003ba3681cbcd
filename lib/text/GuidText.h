// GUIDs as text, in one place for board files, the trace, expectations and
// mkfv: the registry form "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7" (braces
// allowed when read, upper case when written), and the names the project's
// GUID headers (include/BoardGuids.h, include/ModuleGuids.h) give them.
#pragma once

#include "uefi/Base.h"

#include <string>

namespace text {

// False when Text is not the registry form.
bool ParseGuid(const std::string &Text, EFI_GUID &Out);
std::string GuidText(const EFI_GUID &Value);
// The GUID a project header names (gPcdPpiGuid), or nullptr.
const EFI_GUID *GuidNamed(const std::string &Name);

} // namespace text
