// Laying firmware files out in a volume and rebasing the TE images in it.
#include "Volume.h"

#include <algorithm>

namespace mkfv {

using image::Bytes;
using image::Failure;
using image::Hex;

namespace {

constexpr uint32_t kSignature = 0x4856465F; // "_FVH"
constexpr uint8_t kRevision = 2;
// EFI_FVB2 attributes of a memory-mapped, readable flash volume whose erased
// bits read as 1; bits 16 to 20 hold the volume's alignment as a power of two.
constexpr uint32_t kReadEnabledCap = 0x2;
constexpr uint32_t kReadStatus = 0x4;
constexpr uint32_t kStickyWrite = 0x200;
constexpr uint32_t kMemoryMapped = 0x400;
constexpr uint32_t kErasePolarity = 0x800;
constexpr uint32_t kAttributes = kReadEnabledCap | kReadStatus | kStickyWrite | kMemoryMapped | kErasePolarity;

const Guid &FileSystem2Guid() {
  static const Guid Value = ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  return Value;
}

uint32_t Log2(uint32_t Value) {
  uint32_t Bits = 0;
  while ((1u << Bits) < Value) {
    Bits++;
  }
  return Bits;
}

size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// Rebases every TE image of File, which will lie at FileAddress, and reseals
// the file when anything changed.
void RebaseImages(Bytes &File, uint64_t FileAddress, const std::string &Path, PlacedFile &Placed) {
  bool Changed = false;
  for (const SectionSpan &S : ListSections(File, Path)) {
    if (S.Type != kSectionTe) {
      continue;
    }
    Bytes Te(File.begin() + (long)S.DataOffset, File.begin() + (long)(S.DataOffset + S.DataSize));
    const image::TeImage Header = image::ParseTe(Te, Path);
    // Run in place, RVA r of the image is at the TE header's address plus
    // 40 + r - StrippedSize.
    const uint64_t NewBase = FileAddress + S.DataOffset + image::kTeHeaderSize - Header.StrippedSize;
    RebaseTe(Te, NewBase, Path);
    std::copy(Te.begin(), Te.end(), File.begin() + (long)S.DataOffset);
    Placed.Rebased = true;
    Placed.ImageBase = NewBase;
    Placed.Entry = NewBase + Header.EntryPoint;
    Changed = true;
  }
  if (Changed) {
    SealFile(File);
  }
}

void CheckShape(const VolumeShape &Shape) {
  if (Shape.BlockSize == 0 || Shape.Size == 0 || Shape.Size % Shape.BlockSize != 0) {
    throw Failure{"volume size " + Hex(Shape.Size) + " is not a whole number of " + Hex(Shape.BlockSize) + "-byte blocks"};
  }
  if (Shape.Size > kMaxVolumeSize) {
    throw Failure{"volume size " + Hex(Shape.Size) + " is larger than the " + Hex(kMaxVolumeSize) +
                  " bytes of any flash part"};
  }
  if (Shape.Base > UINT64_MAX - Shape.Size) {
    throw Failure{"a volume of " + Hex(Shape.Size) + " bytes at " + Hex(Shape.Base) + " runs past the address space"};
  }
}

constexpr uint64_t k4GiB = 0x100000000;

// An IA-32 module runs with 32-bit addresses: its image must lie wholly below
// 4 GiB, and so must a volume that holds it, or the module's own file and its
// neighbours lie where the processor cannot address them. A TE image that ran
// past 4 GiB would get fix-ups that wrap silently.
void CheckReachBelow4GiB(const VolumeShape &Shape, const std::vector<std::pair<std::string, FfsFile>> &Files,
                         const std::vector<size_t> &FileAt) {
  std::string Ia32File;
  for (size_t Index = 0; Index < Files.size(); Index++) {
    const auto &[Path, File] = Files[Index];
    for (const SectionSpan &S : ListSections(File.Data, Path)) {
      if (S.Type != kSectionTe) {
        continue;
      }
      Bytes Te(File.Data.begin() + (long)S.DataOffset, File.Data.begin() + (long)(S.DataOffset + S.DataSize));
      const image::TeImage Header = image::ParseTe(Te, Path);
      if (Header.Machine != kMachineIa32) {
        continue;
      }
      Ia32File = Path;
      const uint64_t Base = Shape.Base + FileAt[Index] + S.DataOffset + image::kTeHeaderSize - Header.StrippedSize;
      uint64_t End = Shape.Base + FileAt[Index] + S.DataOffset + S.DataSize;
      for (const image::Section &Section : Header.Sections) {
        End = std::max(End, Base + Section.VirtualAddress + std::max(Section.VirtualSize, Section.SizeOfRawData));
      }
      if (End > k4GiB) {
        throw Failure{Path + ": its IA-32 image would lie at " + Hex(Base) + " to " + Hex(End - 1) +
                      ", which reaches above 4 GiB, where a 32-bit processor cannot address it"};
      }
    }
  }
  if (!Ia32File.empty() && Shape.Base + Shape.Size > k4GiB) {
    throw Failure{"a volume of " + Hex(Shape.Size) + " bytes at " + Hex(Shape.Base) + " ends at " +
                  Hex(Shape.Base + Shape.Size - 1) + ", above 4 GiB, and holds the IA-32 module " + Ia32File +
                  ", which reaches only the first 4 GiB"};
  }
}

} // namespace

Bytes BuildVolume(const VolumeShape &Shape, std::vector<std::pair<std::string, FfsFile>> Files,
                  std::vector<PlacedFile> &Placed) {
  CheckShape(Shape);
  uint32_t Alignment = 8;
  for (size_t I = 0; I < Files.size(); I++) {
    const auto &[Path, File] = Files[I];
    Alignment = std::max(Alignment, File.DataAlignment);
    for (size_t J = 0; J < I; J++) {
      if (File.Type != kFileTypePad && Files[J].second.Name == File.Name) {
        throw Failure{Path + " and " + Files[J].first + " have the same file name " + FormatGuid(File.Name)};
      }
    }
  }
  if (Shape.Base % Alignment != 0) {
    throw Failure{"base " + Hex(Shape.Base) + " is misaligned: the files ask the volume to start on " +
                  std::to_string(Alignment) + " bytes"};
  }

  // Where each file and each pad file before it go.
  struct Slot {
    size_t PadAt, PadSize, At;
  };
  std::vector<Slot> Slots;
  size_t End = kVolumeHeaderSize;
  for (const auto &[Path, File] : Files) {
    size_t At = AlignUp(End, 8);
    Slot S = {At, 0, At};
    const uint64_t A = File.DataAlignment;
    if ((Shape.Base + At + kFileHeaderSize) % A != 0) {
      S.At = At + kFileHeaderSize; // a pad file is at least a header
      S.At += (size_t)((A - (Shape.Base + S.At + kFileHeaderSize) % A) % A);
      S.PadSize = S.At - At;
    }
    Slots.push_back(S);
    End = S.At + File.Data.size();
  }
  if (End > Shape.Size) {
    throw Failure{"the volume is too small: its header and files need " + std::to_string(End) + " bytes, the size is " +
                  std::to_string(Shape.Size)};
  }
  std::vector<size_t> FileAt;
  for (const Slot &S : Slots) {
    FileAt.push_back(S.At);
  }
  CheckReachBelow4GiB(Shape, Files, FileAt);

  Bytes Volume(Shape.Size, 0xFF);
  for (size_t Index = 0; Index < Files.size(); Index++) {
    auto &[Path, File] = Files[Index];
    const Slot &S = Slots[Index];
    if (S.PadSize != 0) {
      Bytes Pad = BuildPadFile(S.PadSize);
      std::copy(Pad.begin(), Pad.end(), Volume.begin() + (long)S.PadAt);
    }
    PlacedFile P;
    P.Name = File.Name;
    P.Type = File.Type;
    P.UiName = UiName(File.Data, Path);
    P.Address = Shape.Base + S.At;
    P.Size = (uint32_t)File.Data.size();
    RebaseImages(File.Data, P.Address, Path, P);
    std::copy(File.Data.begin(), File.Data.end(), Volume.begin() + (long)S.At);
    Placed.push_back(P);
  }

  std::fill(Volume.begin(), Volume.begin() + kVolumeHeaderSize, 0);
  std::copy(FileSystem2Guid().Bytes.begin(), FileSystem2Guid().Bytes.end(), Volume.begin() + 16);
  image::Write64(Volume, 32, Shape.Size);
  image::Write32(Volume, 40, kSignature);
  image::Write32(Volume, 44, kAttributes | Log2(Alignment) << 16);
  image::Write16(Volume, 48, (uint16_t)kVolumeHeaderSize);
  Volume[55] = kRevision;
  image::Write32(Volume, 56, (uint32_t)(Shape.Size / Shape.BlockSize));
  image::Write32(Volume, 60, Shape.BlockSize);
  // The block map ends with a zero entry, already in place. The header's
  // 16-bit words sum to zero.
  uint16_t Sum = 0;
  for (size_t At = 0; At < kVolumeHeaderSize; At += 2) {
    Sum = (uint16_t)(Sum + image::Read16(Volume, At));
  }
  image::Write16(Volume, 50, (uint16_t)-Sum);
  return Volume;
}

} // namespace mkfv
