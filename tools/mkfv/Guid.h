// GUIDs as mkfv reads and writes them: the 16 bytes a firmware file or a
// dependency expression holds, the registry text form, and the names the
// project's GUID headers give them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mkfv {

struct Guid {
  std::array<uint8_t, 16> Bytes{};
  bool operator==(const Guid &Other) const = default;
};

// Text is either the registry form (8-4-4-4-12 hex digits, braces allowed) or
// the name of a GUID in include/BoardGuids.h or include/ModuleGuids.h, such
// as gPcdPpiGuid. Anything else is a Failure.
Guid ParseGuid(const std::string &Text);

// Registry form, upper case.
std::string FormatGuid(const Guid &Value);

} // namespace mkfv
