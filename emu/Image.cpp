// Reading and laying out PE32+ and TE images. Every field that leads
// somewhere (section data, the relocation directory, the entry point) is
// checked against the file and the image before it is used.
#include "emu/Image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {
namespace {

constexpr uint16_t kDosMagic = 0x5A4D;   // "MZ"
constexpr uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr uint16_t kTeSignature = 0x5A56; // "VZ"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kTeHeaderSize = 40;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr unsigned kMaxSections = 96;
constexpr uint64_t kMaxImageSize = 16u << 20; // far beyond any board module
constexpr unsigned kRelocDirectory = 5;

constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelDir64 = 10;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Value);
  return Text;
}

const char *MachineName(uint16_t Machine) {
  switch (Machine) {
  case kMachineI386: return "IA-32";
  case kMachineAmd64: return "x86-64";
  default: return nullptr;
  }
}

class Reader {
public:
  explicit Reader(const std::vector<uint8_t> &B) : Bytes(B) {}
  uint32_t Get(uint64_t At, unsigned Width) const {
    if (At > Bytes.size() || Width > Bytes.size() - At) {
      throw ImageError("truncated: the file ends inside its headers (at offset " + Hex(At) + ")");
    }
    uint32_t Value = 0;
    for (unsigned Index = 0; Index < Width; Index++) {
      Value |= (uint32_t)Bytes[At + Index] << (8 * Index);
    }
    return Value;
  }
  uint16_t U16(uint64_t At) const { return (uint16_t)Get(At, 2); }
  uint32_t U32(uint64_t At) const { return Get(At, 4); }
  uint64_t U64(uint64_t At) const { return Get(At, 4) | (uint64_t)Get(At + 4, 4) << 32; }

private:
  const std::vector<uint8_t> &Bytes;
};

} // namespace

Image Image::Read(const std::string &Path, uint16_t Machine) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw ImageError("cannot be opened");
  }
  // Read no more than a module can be, so that a wrong path (a device, a
  // huge file) cannot exhaust memory.
  std::vector<uint8_t> Bytes;
  char Chunk[65536];
  while (In.read(Chunk, sizeof Chunk) || In.gcount() > 0) {
    Bytes.insert(Bytes.end(), Chunk, Chunk + In.gcount());
    if (Bytes.size() > kMaxImageSize) {
      throw ImageError("larger than " + std::to_string(kMaxImageSize >> 20) + " MiB: not a board module");
    }
  }
  if (In.bad()) {
    throw ImageError("cannot be read");
  }
  return Parse(std::move(Bytes), Machine);
}

Image Image::Parse(std::vector<uint8_t> Bytes, uint16_t Machine) {
  Image I;
  Reader R(Bytes);
  if (Bytes.size() < 2) {
    throw ImageError("truncated: too short for any image header");
  }
  uint64_t SectionTable = 0;
  unsigned SectionCount = 0;
  uint32_t RelocRva = 0, RelocSize = 0;
  uint16_t Signature = R.U16(0);
  if (Signature == kTeSignature) {
    I.Kind = Format::Te;
    I.Machine = R.U16(2);
    SectionCount = (uint8_t)R.Get(4, 1);
    I.Stripped = R.U16(6);
    I.EntryRva = R.U32(8);
    I.LinkedBase = R.U64(16);
    RelocRva = R.U32(24);
    RelocSize = R.U32(28);
    SectionTable = kTeHeaderSize;
    if (I.Stripped < kTeHeaderSize) {
      throw ImageError("TE header strips " + std::to_string(I.Stripped) + " bytes, fewer than its own 40");
    }
  } else if (Signature == kDosMagic) {
    uint32_t Pe = R.U32(0x3C);
    if (R.U32(Pe) != kPeSignature) {
      throw ImageError("not a PE image: no PE signature where the DOS header points");
    }
    uint64_t Coff = Pe + 4;
    I.Machine = R.U16(Coff);
    SectionCount = R.U16(Coff + 2);
    uint16_t OptionalSize = R.U16(Coff + 16);
    uint64_t Opt = Coff + 20;
    uint16_t Magic = R.U16(Opt);
    uint64_t Directories;
    uint32_t DirectoryCount;
    if (Magic == kPe32PlusMagic) {
      I.Kind = Format::Pe32Plus;
      I.LinkedBase = R.U64(Opt + 24);
      DirectoryCount = R.U32(Opt + 108);
      Directories = Opt + 112;
    } else if (Magic == kPe32Magic) {
      I.Kind = Format::Pe32;
      I.LinkedBase = R.U32(Opt + 28);
      DirectoryCount = R.U32(Opt + 92);
      Directories = Opt + 96;
    } else {
      throw ImageError("optional header magic " + Hex(Magic) + " is neither PE32 nor PE32+");
    }
    I.EntryRva = R.U32(Opt + 16);
    I.SizeOfImage = R.U32(Opt + 56);
    I.HeaderSize = R.U32(Opt + 60);
    if (DirectoryCount > kRelocDirectory) {
      RelocRva = R.U32(Directories + 8 * kRelocDirectory);
      RelocSize = R.U32(Directories + 8 * kRelocDirectory + 4);
    }
    SectionTable = Opt + OptionalSize;
    if (I.SizeOfImage == 0 || I.SizeOfImage > kMaxImageSize) {
      throw ImageError("SizeOfImage " + Hex(I.SizeOfImage) + " is not the size of a board module");
    }
    if (I.HeaderSize > I.SizeOfImage || I.HeaderSize > Bytes.size()) {
      throw ImageError("SizeOfHeaders " + Hex(I.HeaderSize) + " lies beyond the image or the file");
    }
  } else {
    throw ImageError("not a PE32+ or TE image (the file starts with neither \"MZ\" nor \"VZ\")");
  }

  if (I.Machine != Machine) {
    const char *Found = MachineName(I.Machine);
    throw ImageError(std::string("built for the wrong machine: ") +
                     (Found != nullptr ? Found : "machine " + Hex(I.Machine)) + ", expected " +
                     MachineName(Machine));
  }
  if (SectionCount == 0 || SectionCount > kMaxSections) {
    throw ImageError(std::to_string(SectionCount) + " sections: not a board module");
  }

  // Where the file's bytes sit relative to the image: a TE image keeps the
  // PE file offsets in its section table, shifted by the stripped headers.
  const int64_t FileShift = I.Kind == Format::Te ? (int64_t)kTeHeaderSize - I.Stripped : 0;
  for (unsigned Index = 0; Index < SectionCount; Index++) {
    uint64_t At = SectionTable + Index * kSectionHeaderSize;
    ImageSection S;
    R.Get(At, kSectionHeaderSize); // the whole header is there
    S.Name.assign((const char *)&Bytes[At], strnlen((const char *)&Bytes[At], 8));
    S.Size = R.U32(At + 8);
    S.Rva = R.U32(At + 12);
    S.FileSize = R.U32(At + 16);
    int64_t FileOffset = (int64_t)R.U32(At + 20) + FileShift;
    S.Characteristics = R.U32(At + 36);
    if (S.FileSize != 0 && (FileOffset < 0 || (uint64_t)FileOffset + S.FileSize > Bytes.size())) {
      throw ImageError("truncated: section " + S.Name + " has " + std::to_string(S.FileSize) +
                       " bytes of data that the file does not hold");
    }
    S.FileOffset = S.FileSize == 0 ? 0 : (uint32_t)FileOffset;
    I.Sections.push_back(S);
  }

  if (I.Kind == Format::Te) {
    // The image runs where the file lies: every section must be in the file
    // at the place its RVA names.
    for (const ImageSection &S : I.Sections) {
      if ((int64_t)S.Rva + FileShift != (int64_t)S.FileOffset || S.Size > S.FileSize) {
        throw ImageError("section " + S.Name + " does not lie in the file at its address, so the image cannot run in "
                         "place");
      }
    }
  } else {
    for (const ImageSection &S : I.Sections) {
      if ((uint64_t)S.Rva + S.Size > I.SizeOfImage) {
        throw ImageError("section " + S.Name + " reaches beyond SizeOfImage");
      }
    }
  }
  I.Bytes = std::move(Bytes);

  const ImageSection *Entry = I.SectionAt(I.EntryRva);
  if (Entry == nullptr || !Entry->Executable()) {
    throw ImageError("entry point " + Hex(I.EntryRva) + " is not in an executable section");
  }

  // Base relocations, read from the image as it lies in memory.
  std::vector<uint8_t> Laid(I.MemorySize());
  I.LayOut(Laid.data(), 0); // no relocations read yet: a plain copy
  int64_t RelocStart = (int64_t)RelocRva + (RelocSize != 0 ? FileShift : 0);
  uint64_t RelocOffset = (uint64_t)RelocStart;
  if (RelocSize != 0 && (RelocStart < 0 || RelocOffset > Laid.size() || RelocSize > Laid.size() - RelocOffset)) {
    throw ImageError("the base relocation directory lies outside the image");
  }
  Reader Relocs(Laid);
  for (uint64_t Block = RelocOffset; Block + 8 <= RelocOffset + RelocSize;) {
    uint32_t Page = Relocs.U32(Block);
    uint32_t BlockSize = Relocs.U32(Block + 4);
    if (BlockSize < 8 || BlockSize % 2 != 0 || Block + BlockSize > RelocOffset + RelocSize) {
      throw ImageError("a base relocation block of " + std::to_string(BlockSize) + " bytes is malformed");
    }
    for (uint64_t Entry16 = Block + 8; Entry16 < Block + BlockSize; Entry16 += 2) {
      uint16_t Word = Relocs.U16(Entry16);
      uint16_t Type = Word >> 12;
      uint64_t Rva = (uint64_t)Page + (Word & 0xFFF);
      unsigned Width = Type == kRelHighLow ? 4 : Type == kRelDir64 ? 8 : 0;
      if (Type == kRelAbsolute) {
        continue;
      }
      if (Width == 0) {
        throw ImageError("base relocation type " + std::to_string(Type) + " is not one a firmware loader applies");
      }
      int64_t Offset = (int64_t)Rva + FileShift;
      if (Rva > 0xFFFFFFFFu || Offset < 0 || (uint64_t)Offset + Width > Laid.size()) {
        throw ImageError("a base relocation at RVA " + Hex(Rva) + " points outside the image");
      }
      (Width == 4 ? I.HighLow : I.Dir64).push_back((uint32_t)Rva);
    }
    Block += BlockSize;
  }
  return I;
}

uint64_t Image::MemorySize() const { return Kind == Format::Te ? Bytes.size() : SizeOfImage; }

uint64_t Image::BaseFor(uint64_t Address) const {
  return Kind == Format::Te ? Address + kTeHeaderSize - Stripped : Address;
}

const ImageSection *Image::SectionAt(uint64_t Rva) const {
  for (const ImageSection &S : Sections) {
    if (Rva >= S.Rva && Rva - S.Rva < S.Size) {
      return &S;
    }
  }
  return nullptr;
}

void Image::LayOut(uint8_t *Memory, uint64_t Address) const {
  int64_t FileShift = 0;
  if (Kind == Format::Te) {
    std::memcpy(Memory, Bytes.data(), Bytes.size());
    FileShift = (int64_t)kTeHeaderSize - Stripped;
  } else {
    std::memcpy(Memory, Bytes.data(), HeaderSize);
    for (const ImageSection &S : Sections) {
      uint32_t Copy = S.FileSize < S.Size ? S.FileSize : S.Size;
      if (Copy != 0) {
        std::memcpy(Memory + S.Rva, Bytes.data() + S.FileOffset, Copy);
      }
    }
  }
  uint64_t Delta = BaseFor(Address) - LinkedBase;
  for (uint32_t Rva : HighLow) {
    uint8_t *At = Memory + (int64_t)Rva + FileShift;
    uint32_t Value;
    std::memcpy(&Value, At, 4);
    Value += (uint32_t)Delta;
    std::memcpy(At, &Value, 4);
  }
  for (uint32_t Rva : Dir64) {
    uint8_t *At = Memory + (int64_t)Rva + FileShift;
    uint64_t Value;
    std::memcpy(&Value, At, 8);
    Value += Delta;
    std::memcpy(At, &Value, 8);
  }
}

} // namespace emu
