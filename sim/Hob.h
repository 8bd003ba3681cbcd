// Builds a HOB list in the board's RAM: GUID-extension HOBs (heap buffers
// among them) and the end-of-list HOB.
#pragma once

#include "HeapBuffer.h"
#include "sim/Memory.h"
#include "uefi/Hob.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct HobEntry {
  uint16_t Type = EFI_HOB_TYPE_GUID_EXTENSION;
  EFI_GUID Name{};
  std::vector<uint8_t> Data; // bytes after the GUID-extension header
  // The HobLength written into the header; by default the real length
  // rounded up to 8 bytes. Lets a board carry a broken list.
  std::optional<uint16_t> Length;
};

// A heap buffer HOB: header then payload. Size comes from the header as given,
// so a header can claim more than the payload holds.
HobEntry HeapBufferHob(const HeapBufferHeader &Header, const std::vector<uint8_t> &Payload);

// Lays the HOBs out one after the other and ends the list with the end HOB
// (unless EndList is false). Returns the list's start in Ram.
void *BuildHobList(Memory &Ram, const std::vector<HobEntry> &Hobs, bool EndList = true);

} // namespace sim
