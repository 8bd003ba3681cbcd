// Reading and laying out PE32+ and TE images. Every field that leads
// somewhere (section data, the relocation directory, the entry point) is
// checked against the file and the image before it is used.
#include "emu/Image.h"

#include "PeImage.h"

#include <cstring>

namespace emu {
namespace {

// Caps the section count. Zero sections is rejected by the same check, since a module with no
// sections cannot hold its entry point.
constexpr unsigned kMaxSections = 96;
// This cap applies only to the PE forms. A TE image has no SizeOfImage check, because its memory
// size is the length of its file.
constexpr uint64_t kMaxImageSize = 16u << 20; // far beyond any board module

// The shared reader names the file in its messages; the runner's messages
// follow the file's own name, so the reader sees it as "the file".
const char kTheFile[] = "the file";

// Strips a leading "the file: " from the shared reader's messages, so "the file: bad header"
// becomes "bad header". A message without that prefix is returned unchanged. rfind from position 0
// only tests for the prefix.
std::string Plain(const std::string &What) {
  std::string Prefix = std::string(kTheFile) + ": ";
  return What.rfind(Prefix, 0) == 0 ? What.substr(Prefix.size()) : What;
}

using image::Hex;

// Returns nullptr for any machine but these two. The mismatch message then shows the raw number in
// hex instead.
const char *MachineName(uint16_t Machine) {
  switch (Machine) {
  case kMachineI386: return "IA-32";
  case kMachineAmd64: return "x86-64";
  default: return nullptr;
  }
}

// A section with no raw data gets file offset 0, so a zero-fill-only section never points into the
// file. The caller supplies the offset because TE raw pointers must first be translated.
ImageSection FromHeader(const image::Section &S, int64_t FileOffset) {
  ImageSection Out;
  Out.Name = S.Name;
  Out.Rva = S.VirtualAddress;
  Out.Size = S.VirtualSize;
  Out.FileSize = S.SizeOfRawData;
  Out.FileOffset = S.SizeOfRawData == 0 ? 0 : (uint32_t)FileOffset;
  Out.Characteristics = S.Characteristics;
  return Out;
}

} // namespace

Image Image::Read(const std::string &Path, uint16_t Machine) {
  try {
    return Parse(image::ReadFile(Path), Machine);
  } catch (const image::Failure &Failure) {
    // The caller shows the path; the message speaks of "the file".
    std::string What = Failure.What;
    // Only the first occurrence of the path in the message is replaced.
    size_t At = What.find(Path);
    if (At != std::string::npos) {
      What.replace(At, Path.size(), kTheFile);
    }
    throw ImageError(What);
  }
}

Image Image::Parse(std::vector<uint8_t> Bytes, uint16_t Machine) {
  Image I;
  uint64_t RelocOffset = 0, RelocSize = 0;
  try {
    // The TE signature is tested before the machine, so a TE file passed with the x86-64 machine
    // still parses here. It is then rejected by the machine check below.
    if (Bytes.size() >= 2 && image::Read16(Bytes, 0) == image::kTeSignature) {
      image::TeImage T = image::ParseTe(Bytes, kTheFile);
      I.Kind = Format::Te;
      I.Machine = T.Machine;
      I.Stripped = T.StrippedSize;
      I.EntryRva = T.EntryPoint;
      I.LinkedBase = T.ImageBase;
      for (const image::Section &S : T.Sections) {
        I.Sections.push_back(FromHeader(S, T.FileOffset(S.PointerToRawData)));
      }
      // The relocation directory's RVA goes through the same file-offset translation as TE section
      // data.
      RelocOffset = T.Reloc.Size != 0 ? (uint64_t)T.FileOffset(T.Reloc.Rva) : 0;
      RelocSize = T.Reloc.Size;
    } else if (Machine == kMachineI386 && (Bytes.size() < 2 || image::Read16(Bytes, 0) != image::kDosMagic)) {
      // Neither form: name the one a PEI module comes in.
      throw ImageError("not a TE image (no VZ header): a PEI module is a TE image, as pe2te makes it");
    } else {
      image::PeImage P = image::ParsePe(Bytes, kTheFile);
      I.Kind = P.Magic == image::kPe32PlusMagic ? Format::Pe32Plus : Format::Pe32;
      I.Machine = P.Machine;
      I.EntryRva = P.EntryPoint;
      I.LinkedBase = P.ImageBase;
      I.SizeOfImage = P.SizeOfImage;
      I.HeaderSize = P.SizeOfHeaders;
      for (const image::Section &S : P.Sections) {
        I.Sections.push_back(FromHeader(S, S.PointerToRawData));
      }
      if (I.SizeOfImage == 0 || I.SizeOfImage > kMaxImageSize) {
        throw ImageError("SizeOfImage " + Hex(I.SizeOfImage) + " is not the size of a board module");
      }
      if (I.HeaderSize > I.SizeOfImage || I.HeaderSize > Bytes.size()) {
        throw ImageError("SizeOfHeaders " + Hex(I.HeaderSize) + " lies beyond the image or the file");
      }
      const image::Directory &Relocs = P.Directories[image::kDirBaseReloc];
      RelocSize = Relocs.Size;
      if (RelocSize != 0) {
        // The whole directory must lie inside one section's file data. For example, a section at
        // RVA 0x3000 with file offset 0x1400 and a directory at 0x3100 of size 0x20 gives offset
        // 0x1500. That needs FileSize of at least 0x120.
        const ImageSection *Holder = I.SectionAt(Relocs.Rva);
        if (Holder == nullptr || Relocs.Rva - Holder->Rva + RelocSize > Holder->FileSize) {
          throw ImageError("the base relocation directory lies outside the image");
        }
        RelocOffset = Holder->FileOffset + (Relocs.Rva - Holder->Rva);
      }
    }
  } catch (const image::Failure &Failure) {
    throw ImageError(Plain(Failure.What));
  }

  // The machine is checked only after parsing, so a malformed file of the wrong machine reports
  // its format error first.
  if (I.Machine != Machine) {
    const char *Found = MachineName(I.Machine);
    throw ImageError(std::string("built for the wrong machine: ") +
                     (Found != nullptr ? Found : "machine " + Hex(I.Machine)) + ", expected " +
                     MachineName(Machine));
  }
  if (I.Sections.empty() || I.Sections.size() > kMaxSections) {
    throw ImageError(std::to_string(I.Sections.size()) + " sections: not a board module");
  }
  for (const ImageSection &S : I.Sections) {
    if (I.Kind == Format::Te) {
      // The image runs where the file lies: every section must be in the
      // file at the place its RVA names.
      if ((int64_t)S.Rva + (int64_t)image::kTeHeaderSize - I.Stripped != (int64_t)S.FileOffset || S.Size > S.FileSize) {
        throw ImageError("section " + S.Name + " does not lie in the file at its address, so the image cannot run "
                         "in place");
      }
    } else if ((uint64_t)S.Rva + S.Size > I.SizeOfImage) {
      throw ImageError("section " + S.Name + " reaches beyond SizeOfImage");
    }
  }
  const ImageSection *Entry = I.SectionAt(I.EntryRva);
  if (Entry == nullptr || !Entry->Executable()) {
    throw ImageError("entry point " + Hex(I.EntryRva) + " is not in an executable section");
  }
  // The bytes are kept only after every header check has passed. The relocation walk then reads
  // the stored copy.
  I.Bytes = std::move(Bytes);

  // Base relocations: each must patch a word inside the image.
  try {
    image::ForEachRelocation(I.Bytes, RelocOffset, (uint32_t)RelocSize, kTheFile, [&](unsigned Type, uint32_t Rva) {
      if (Type == image::kRelAbsolute) {
        return;
      }
      unsigned Width = Type == image::kRelHighLow ? 4 : Type == image::kRelDir64 ? 8 : 0;
      if (Width == 0) {
        throw ImageError("base relocation type " + std::to_string(Type) + " is not one a firmware loader applies");
      }
      // The relocated word's position in the laid-out memory uses the same TE shift as the
      // sections. The bound against MemorySize keeps LayOut's reads and writes in the buffer.
      int64_t Offset = I.Kind == Format::Te ? (int64_t)Rva + (int64_t)image::kTeHeaderSize - I.Stripped : (int64_t)Rva;
      if (Offset < 0 || (uint64_t)Offset + Width > I.MemorySize()) {
        throw ImageError("a base relocation at RVA " + Hex(Rva) + " points outside the image");
      }
      (Width == 4 ? I.HighLow : I.Dir64).push_back(Rva);
    });
  } catch (const image::Failure &Failure) {
    throw ImageError(Plain(Failure.What));
  }
  return I;
}

uint64_t Image::MemorySize() const { return Kind == Format::Te ? Bytes.size() : SizeOfImage; }

uint64_t Image::BaseFor(uint64_t Address) const {
  // The arithmetic is unsigned and wraps modulo 2^64. When Stripped exceeds kTeHeaderSize, RVA 0
  // therefore sits below Address, as expected.
  return Kind == Format::Te ? Address + image::kTeHeaderSize - Stripped : Address;
}

const ImageSection *Image::SectionAt(uint64_t Rva) const {
  for (const ImageSection &S : Sections) {
    // Comparing Rva − S.Rva avoids overflowing S.Rva + S.Size. A zero-size section never matches.
    if (Rva >= S.Rva && Rva - S.Rva < S.Size) {
      return &S;
    }
  }
  return nullptr;
}

// Gaps between sections and the zero-fill tails rely on the caller's zeroed buffer. Only
// min(FileSize, Size) bytes of each PE section are copied.
void Image::LayOut(uint8_t *Memory, uint64_t Address) const {
  int64_t FileShift = 0;
  if (Kind == Format::Te) {
    std::memcpy(Memory, Bytes.data(), Bytes.size());
    FileShift = (int64_t)image::kTeHeaderSize - Stripped;
  } else {
    std::memcpy(Memory, Bytes.data(), HeaderSize);
    for (const ImageSection &S : Sections) {
      uint32_t Copy = S.FileSize < S.Size ? S.FileSize : S.Size;
      if (Copy != 0) {
        std::memcpy(Memory + S.Rva, Bytes.data() + S.FileOffset, Copy);
      }
    }
  }
  // Delta is modular. For example, an image linked at base 0x10000 and laid out with base 0x30000
  // adds 0x20000 to each patched word. The 32-bit truncation gives the right sum modulo 2^32 even
  // when Delta is negative.
  uint64_t Delta = BaseFor(Address) - LinkedBase;
  for (uint32_t Rva : HighLow) {
    // This matches the offset validated in Parse, so the four bytes lie within MemorySize.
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
