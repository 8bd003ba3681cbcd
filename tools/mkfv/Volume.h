// Firmware volumes: the EFI_FIRMWARE_FILE_SYSTEM2 file system on flash with
// erase polarity 1, mapped at a fixed address.
//
// The volume header (one block-map entry, no extended header) is followed by
// the files in the order given, each on 8 bytes; a pad file goes before a file
// whose data must start further on. Every TE image in the volume is rebased to
// the address where it now lies, so that it executes in place; PE32 images are
// left as they are, for the loader that copies them out. The rest of the
// volume is free space (0xFF).
#pragma once

#include "Ffs.h"

#include <vector>

namespace mkfv {

struct VolumeShape {
  uint64_t Base = 0;
  uint64_t Size = 0;
  uint32_t BlockSize = 0x1000;
};

// What a placed file became, for the report mkfv prints.
struct PlacedFile {
  Guid Name;
  uint8_t Type = 0;
  std::string UiName;
  uint64_t Address = 0; // of the file header
  uint32_t Size = 0;
  bool Rebased = false;  // holds a TE image, rebased to
  uint64_t ImageBase = 0; // this base,
  uint64_t Entry = 0;     // with its entry point here
};

// Volumes larger than any flash part are refused before memory is taken.
constexpr uint64_t kMaxVolumeSize = 256u << 20;
constexpr size_t kVolumeHeaderSize = 72;

image::Bytes BuildVolume(const VolumeShape &Shape, std::vector<std::pair<std::string, FfsFile>> Files,
                         std::vector<PlacedFile> &Placed);

} // namespace mkfv
