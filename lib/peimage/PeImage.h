// Reading PE32, PE32+ and TE images: the parts that pe2te and mkfv share.
// Every read is bounds-checked; a fault in an image is a Failure whose text
// tells the user what is wrong, never a crash.
#pragma once

#include "HexText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace image {

using Bytes = std::vector<uint8_t>;

struct Failure {
  std::string What;
};

constexpr uint16_t kDosMagic = 0x5A4D;    // "MZ"
constexpr uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr uint16_t kTeSignature = 0x5A56; // "VZ"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kScnCntCode = 0x20;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr size_t kTeHeaderSize = 40;
constexpr size_t kSectionHeaderSize = 40;

// No image or firmware file this project handles comes near this; a larger
// input is refused before it is read into memory.
constexpr size_t kMaxInputSize = 64u << 20;

enum DirectoryIndex { kDirImport = 1, kDirBaseReloc = 5, kDirDebug = 6, kDirDelayImport = 13 };

// Base relocation types that appear in IA-32 and x86-64 images.
constexpr unsigned kRelAbsolute = 0; // padding, no fix-up
constexpr unsigned kRelHighLow = 3;  // 32-bit address
constexpr unsigned kRelDir64 = 10;   // 64-bit address

uint16_t Read16(const Bytes &B, size_t At);
uint32_t Read32(const Bytes &B, size_t At);
uint64_t Read64(const Bytes &B, size_t At);
void Write16(Bytes &B, size_t At, uint16_t V);
void Write32(Bytes &B, size_t At, uint32_t V);
void Write64(Bytes &B, size_t At, uint64_t V);
using text::Hex;

// A file's bytes; "-" reads standard input.
Bytes ReadFile(const std::string &Path);
// Writes a temporary file beside Path and renames it into place, so that a
// run that fails at any point leaves no partial output behind.
void WriteFileAtomically(const std::string &Path, const Bytes &Data);

struct Directory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics;
};

struct PeImage {
  Bytes Data;
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint32_t EntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint16_t Subsystem = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  size_t SectionTable = 0; // file offset of the section table: the bytes a TE image strips
  std::vector<Directory> Directories;
  std::vector<Section> Sections;
};

// Name is the file's name, used in messages.
PeImage ParsePe(Bytes Data, const std::string &Name);

// A section's full name: a name longer than eight characters stands in the
// header as "/N", an offset into the string table after the COFF symbols.
std::string SectionName(const PeImage &P, const Section &S);

struct TeImage {
  uint16_t Machine = 0;
  uint16_t StrippedSize = 0;
  uint32_t EntryPoint = 0;
  uint64_t ImageBase = 0;
  Directory Reloc;
  std::vector<Section> Sections;

  // Where RVA Rva lies in the TE file: the TE header stands in for the
  // StrippedSize bytes of PE headers, so every offset moves by their difference.
  int64_t FileOffset(uint32_t Rva) const { return (int64_t)Rva - StrippedSize + (int64_t)kTeHeaderSize; }
};

// Checks the header, the section table and the relocation directory lie
// inside Data.
TeImage ParseTe(const Bytes &Data, const std::string &Name);

// Calls Visit(Type, Rva) for every entry of the base-relocation blocks held in
// Data[Offset, Offset + Size).
void ForEachRelocation(const Bytes &Data, size_t Offset, uint32_t Size, const std::string &Name,
                       const std::function<void(unsigned Type, uint32_t Rva)> &Visit);

} // namespace image
