// Firmware files (FFS) for firmware volumes with erase polarity 1.
//
// A module file holds, in order: its dependency section (if it has an
// expression), a raw pad section when one is needed to align the image, the
// image section (TE for a PEIM, PE32 for a DXE driver), the user-interface
// section and the version section. The file's data-alignment attribute and
// the pad section together put the image where it needs to be in flash:
//   - a TE image runs in place, so its image base (the TE header's address
//     plus 40 minus StrippedSize) falls on the alignment its sections were
//     linked for;
//   - a PE32 image is copied out by the DXE core's loader, so its first byte
//     falls on the image's file alignment.
#pragma once

#include "Guid.h"
#include "PeImage.h"

#include <string>
#include <vector>

namespace mkfv {

constexpr uint8_t kFileTypePeim = 0x06;
constexpr uint8_t kFileTypeDriver = 0x07;
constexpr uint8_t kFileTypePad = 0xF0;

constexpr uint16_t kMachineIa32 = 0x14C; // of a PE or TE image

constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionTe = 0x12;
constexpr uint8_t kSectionDxeDepex = 0x13;
constexpr uint8_t kSectionVersion = 0x14;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionRaw = 0x19;
constexpr uint8_t kSectionPeiDepex = 0x1B;

constexpr size_t kFileHeaderSize = 24;
// The largest file and section the 24-bit size fields can describe.
constexpr uint32_t kMaxSize24 = 0xFFFFFF;

struct ModuleFileInput {
  uint8_t Type = kFileTypePeim; // kFileTypePeim or kFileTypeDriver
  Guid Name;
  std::string UiName;
  std::string Version;
  uint16_t Build = 0;
  image::Bytes Depex; // compiled opcodes; empty for a file without a dependency section
  image::Bytes Image;
  std::string ImagePath; // for messages
};

image::Bytes BuildModuleFile(const ModuleFileInput &In);

struct FfsFile {
  Guid Name;
  uint8_t Type = 0;
  uint32_t DataAlignment = 8; // where the file's data must start, relative to the volume
  image::Bytes Data;          // the whole file, header included
};

// Checks a file as a volume will hold it: header and data checksums, size,
// state bits for erase polarity 1.
FfsFile ParseFile(image::Bytes Data, const std::string &Path);

// A pad file of Size bytes (at least a header), its data erased (0xFF).
image::Bytes BuildPadFile(size_t Size);

// Sets the header and data checksums and the state of a valid file.
void SealFile(image::Bytes &File);

// The leaf sections of a file, in order: section type, and where the
// section's data lies in the file.
struct SectionSpan {
  uint8_t Type;
  size_t DataOffset;
  size_t DataSize;
};
std::vector<SectionSpan> ListSections(const image::Bytes &File, const std::string &Path);

// The text of the file's user-interface section, empty without one.
std::string UiName(const image::Bytes &File, const std::string &Path);

// Applies the base relocations of a TE image for the image base NewBase and
// writes NewBase into its header. With NewBase equal to the current base it
// changes nothing and only checks the relocations.
void RebaseTe(image::Bytes &Te, uint64_t NewBase, const std::string &Name);

} // namespace mkfv
