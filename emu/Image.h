// The image files the runner executes: a PE32+ driver image (DXE) and a terse
// executable (PEI), read and checked the way a firmware loader would, and
// laid out at a chosen address with their base relocations applied.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// Something about an image file that a loader cannot accept; what() says
// what, without the file name.
class ImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct ImageSection {
  std::string Name;
  uint32_t Rva = 0;
  uint32_t Size = 0; // in memory
  uint32_t FileOffset = 0;
  uint32_t FileSize = 0;
  uint32_t Characteristics = 0;
  bool Writable() const { return (Characteristics & 0x80000000u) != 0; }
  bool Executable() const { return (Characteristics & 0x20000000u) != 0; }
};

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

class Image {
public:
  enum class Format { Pe32, Pe32Plus, Te };

  // Reads an image file and checks that it is a well-formed image of the
  // given machine. Throws ImageError.
  static Image Read(const std::string &Path, uint16_t Machine);
  static Image Parse(std::vector<uint8_t> Bytes, uint16_t Machine);

  Format Kind = Format::Pe32Plus;
  uint16_t Machine = 0;
  uint64_t LinkedBase = 0; // the image base the file was linked (or converted) for
  uint32_t EntryRva = 0;
  std::vector<ImageSection> Sections;
  std::vector<uint32_t> HighLow; // RVAs of 32-bit relocations
  std::vector<uint32_t> Dir64;   // RVAs of 64-bit relocations

  // Bytes the image takes in memory from its load address: the whole
  // SizeOfImage of a PE image, the file of a TE image (which runs where it
  // lies).
  uint64_t MemorySize() const;
  // The load address at which RVA 0 of the image sits, for an image laid out
  // at Address.
  uint64_t BaseFor(uint64_t Address) const;
  // Lays the image out in Memory (MemorySize bytes, zero-filled by the
  // caller) as it sits at guest address Address, relocated for it.
  void LayOut(uint8_t *Memory, uint64_t Address) const;
  // The first section that holds Rva, or nullptr.
  const ImageSection *SectionAt(uint64_t Rva) const;

private:
  std::vector<uint8_t> Bytes;
  uint32_t HeaderSize = 0; // bytes of headers laid out before the sections (PE)
  uint32_t Stripped = 0;   // TE: bytes of PE headers the TE header replaced
  uint32_t SizeOfImage = 0;
};

} // namespace emu
