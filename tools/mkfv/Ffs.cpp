// Building, checking and walking firmware files.
#include "Ffs.h"

#include <algorithm>

namespace mkfv {

using image::Bytes;
using image::Failure;

namespace {

// A file with kAttribLargeFile set is refused by ParseFile. kAttribDataAlignment2 selects
// kAlignments2 for the 3-bit field. kAttribChecksum makes byte 17 a real data checksum.
constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
constexpr uint8_t kAttribChecksum = 0x40;
// HEADER_CONSTRUCTION | HEADER_VALID | DATA_VALID, stored inverted as flash
// with erase polarity 1 holds it.
constexpr uint8_t kValidState = (uint8_t)~0x07;
// The data checksum of a file without FFS_ATTRIB_CHECKSUM.
constexpr uint8_t kNoDataChecksum = 0xAA;

// Data alignments of the attribute's 3-bit field, without and with
// FFS_ATTRIB_DATA_ALIGNMENT_2.
constexpr uint32_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
// These span 128 KiB up to 16 MiB, one power of two per index.
constexpr uint32_t kAlignments2[8] = {128u << 10, 256u << 10, 512u << 10, 1u << 20,
                                      2u << 20,   4u << 20,   8u << 20,   16u << 20};
// Every file starts on 8 bytes and its header is 24 bytes long.
constexpr uint32_t kNaturalAlignment = 8;
// No image needs its sections aligned beyond a page.
constexpr uint32_t kMaxImageAlignment = 4096;

// Reads a little-endian 24-bit size field. The top byte is cast before its shift.
uint32_t Get24(const Bytes &B, size_t At) { return B[At] | B[At + 1] << 8 | (uint32_t)B[At + 2] << 16; }
void Put24(Bytes &B, size_t At, uint32_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
  B[At + 2] = (uint8_t)(V >> 16);
}

// The sum wraps modulo 256. A region holding a correct checksum byte sums to 0.
uint8_t Sum8(const Bytes &B, size_t From, size_t To) {
  uint8_t Sum = 0;
  for (size_t At = From; At < To; At++) {
    Sum = (uint8_t)(Sum + B[At]);
  }
  return Sum;
}

// Rounds the size up to a multiple of 4 with zeros: 5 becomes 8, and 8 stays 8.
void AlignTo4(Bytes &Data) { Data.resize((Data.size() + 3) & ~(size_t)3, 0); }

// Each section starts on 4 bytes within the file data. Its 24-bit size counts the 4-byte header
// too, so a 10-byte body gives size 14.
void AppendSection(Bytes &Data, uint8_t Type, const Bytes &Body) {
  AlignTo4(Data);
  size_t Size = 4 + Body.size();
  if (Size > kMaxSize24) {
    throw Failure{"a section of " + std::to_string(Size) + " bytes is too large for the 24-bit size field"};
  }
  size_t At = Data.size();
  Data.resize(At + 4);
  Put24(Data, At, (uint32_t)Size);
  Data[At + 3] = Type;
  Data.insert(Data.end(), Body.begin(), Body.end());
}

// UCS-2 with its terminating null, as the UI and version sections hold text.
Bytes Ucs2(const std::string &Text) {
  // Each char becomes a 16-bit little-endian unit with a zero high byte. This is right only for
  // the printable ASCII that CheckText allows: "ab" gives 61 00 62 00 00 00.
  Bytes Out;
  for (char C : Text) {
    Out.push_back((uint8_t)C);
    Out.push_back(0);
  }
  Out.insert(Out.end(), {0, 0});
  return Out;
}

// Where an image must sit: the offset of its first byte within the file data,
// plus Adjust, must be a multiple of Alignment.
struct ImageNeeds {
  // One of kSectionTe or kSectionPe32.
  uint8_t SectionType;
  // A power of two, at most kMaxImageAlignment.
  uint32_t Alignment;
  // For a TE image this is 40 minus StrippedSize, so the aligned point is the image base rather
  // than the TE header.
  int64_t Adjust;
};

ImageNeeds CheckImage(const ModuleFileInput &In) {
  // Start at 4096 and halve until every section address is a multiple. For example, addresses
  // 0x280 and 0x500 leave 128.
  if (In.Type == kFileTypePeim) {
    image::TeImage Te = image::ParseTe(In.Image, In.ImagePath);
    // The sections were linked on a common power of two; take the largest
    // one every section address is a multiple of.
    uint32_t Alignment = kMaxImageAlignment;
    for (const image::Section &S : Te.Sections) {
      while (Alignment > 1 && S.VirtualAddress % Alignment != 0) {
        Alignment >>= 1;
      }
    }
    // Rebasing a copy to its own base changes nothing but applies every relocation check, so a bad
    // image fails here rather than when placed.
    Bytes Check = In.Image;
    RebaseTe(Check, Te.ImageBase, In.ImagePath);
    return {kSectionTe, Alignment, (int64_t)image::kTeHeaderSize - Te.StrippedSize};
  }
  // A DXE driver's PE32 image is aligned on its file alignment. That alignment must be a power of
  // two and is capped at 4096.
  image::PeImage Pe = image::ParsePe(In.Image, In.ImagePath);
  uint32_t Alignment = Pe.FileAlignment;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0) {
    throw Failure{In.ImagePath + ": file alignment " + std::to_string(Alignment) + " is not a power of two"};
  }
  return {kSectionPe32, Alignment < kMaxImageAlignment ? Alignment : kMaxImageAlignment, 0};
}

// The attribute bits for data that must start on Alignment: the smallest
// alignment the attribute offers that is at least as strict.
uint8_t AlignmentAttribute(uint32_t Alignment) {
  // Takes the first table entry at least as large. An alignment of 200 picks 512 at index 3,
  // giving 0x18; 4096 gives 0x28. CheckImage never asks beyond 4096.
  for (uint8_t Index = 0; Index < 8; Index++) {
    if (kAlignments[Index] >= Alignment) {
      return (uint8_t)(Index << 3);
    }
  }
  throw Failure{"an alignment of " + std::to_string(Alignment) + " bytes is beyond what a file can ask for"};
}

// Both the length (1 to 128) and the character range (0x20 to 0x7E) are checked. A byte of 0x80 or
// more fails too where char is signed, since it reads as negative.
void CheckText(const std::string &Text, const char *What) {
  if (Text.empty() || Text.size() > 128) {
    throw Failure{std::string(What) + " must be 1 to 128 characters"};
  }
  for (char C : Text) {
    if (C < 0x20 || C > 0x7E) {
      throw Failure{std::string(What) + " '" + Text + "' must be printable ASCII"};
    }
  }
}

} // namespace

Bytes BuildModuleFile(const ModuleFileInput &In) {
  CheckText(In.UiName, "the name");
  CheckText(In.Version, "the version");
  // The image section's 4-byte header plus the image must fit the 24-bit size.
  if (In.Image.size() > kMaxSize24 - 4) {
    throw Failure{In.ImagePath + " is " + std::to_string(In.Image.size()) +
                  " bytes, too large for the 24-bit size field of a section"};
  }
  const bool Peim = In.Type == kFileTypePeim;
  const ImageNeeds Needs = CheckImage(In);

  Bytes Data; // the file's data, after its header
  if (!In.Depex.empty()) {
    AppendSection(Data, Peim ? kSectionPeiDepex : kSectionDxeDepex, In.Depex);
  }
  AlignTo4(Data);
  // The image data starts 4 bytes after its section header. The double modulo keeps the remainder
  // non-negative when Adjust is negative. For example, with no depex, Adjust -440 and Alignment
  // 32: Fits(0) sees -436, whose remainder is 12, so it fails, while Fits(20) sees -416 and fits.
  auto Fits = [&](size_t SectionAt) {
    int64_t Base = (int64_t)SectionAt + 4 + Needs.Adjust;
    return ((Base % Needs.Alignment) + Needs.Alignment) % Needs.Alignment == 0;
  };
  if (!Fits(Data.size())) {
    size_t Pad = 4; // a raw section is at least its header
    // Pad grows in 4-byte steps, so a section always stays on 4 bytes. When Alignment is at least
    // 4 and Adjust is not a multiple of 4, no step fits and the throw below fires. In the example
    // above, Pad stops at 20.
    while (Pad <= Needs.Alignment + 4 && !Fits(Data.size() + Pad)) {
      Pad += 4;
    }
    if (!Fits(Data.size() + Pad)) {
      throw Failure{In.ImagePath + " cannot be aligned: no 4-byte section boundary puts its image base on " +
                    std::to_string(Needs.Alignment) + " bytes (misaligned headers)"};
    }
    // The pad section's header counts toward Pad, so its body is Pad - 4 zero bytes.
    AppendSection(Data, kSectionRaw, Bytes(Pad - 4, 0));
  }
  AppendSection(Data, Needs.SectionType, In.Image);
  AppendSection(Data, kSectionUserInterface, Ucs2(In.UiName));
  // The version body is the 16-bit build number, low byte first, followed by the UCS-2 text.
  Bytes Version = {(uint8_t)In.Build, (uint8_t)(In.Build >> 8)};
  Bytes VersionText = Ucs2(In.Version);
  Version.insert(Version.end(), VersionText.begin(), VersionText.end());
  AppendSection(Data, kSectionVersion, Version);

  if (kFileHeaderSize + Data.size() > kMaxSize24) {
    throw Failure{In.ImagePath + " makes a file of " + std::to_string(kFileHeaderSize + Data.size()) +
                  " bytes, too large for the 24-bit size field"};
  }
  // Header layout: name in bytes 0 to 15, checksums in 16 and 17 (set by SealFile), type in 18,
  // attributes in 19 (alignment in bits 3 to 5), size in 20 to 22 and state in 23.
  Bytes File(kFileHeaderSize, 0);
  std::copy(In.Name.Bytes.begin(), In.Name.Bytes.end(), File.begin());
  File[18] = In.Type;
  File[19] = AlignmentAttribute(Needs.Alignment) | kAttribChecksum;
  Put24(File, 20, (uint32_t)(kFileHeaderSize + Data.size()));
  File.insert(File.end(), Data.begin(), Data.end());
  SealFile(File);
  return File;
}

// Both checksums and the state are zeroed first, so the header checksum is computed as if they
// were zero, which ParseFile repeats when checking. Without kAttribChecksum the data checksum is
// the fixed kNoDataChecksum.
void SealFile(Bytes &File) {
  File[16] = 0;
  File[17] = 0;
  File[23] = 0;
  File[16] = (uint8_t)-Sum8(File, 0, kFileHeaderSize);
  File[17] = (File[19] & kAttribChecksum) != 0 ? (uint8_t)-Sum8(File, kFileHeaderSize, File.size()) : kNoDataChecksum;
  File[23] = kValidState;
}

// The name bytes stay 0xFF along with the data. Attributes 0 means no data checksum. Size must be
// at least kFileHeaderSize, because the header fields are written in place.
Bytes BuildPadFile(size_t Size) {
  Bytes File(Size, 0xFF);
  File[18] = kFileTypePad;
  File[19] = 0;
  Put24(File, 20, (uint32_t)Size);
  SealFile(File);
  return File;
}

// Checks run in order: length, large-file bit, size field, header checksum, state, data checksum.
// Data is taken by value and moved into the result.
FfsFile ParseFile(Bytes Data, const std::string &Path) {
  if (Data.size() < kFileHeaderSize) {
    throw Failure{Path + " is not a firmware file: shorter than a file header"};
  }
  const uint8_t Attributes = Data[19];
  if ((Attributes & kAttribLargeFile) != 0) {
    throw Failure{Path + " is a large file (beyond the 24-bit size field), which mkfv does not place"};
  }
  if (Get24(Data, 20) != Data.size()) {
    throw Failure{Path + ": the file header gives " + std::to_string(Get24(Data, 20)) + " bytes but the file has " +
                  std::to_string(Data.size())};
  }
  // Clearing bytes 17 and 23 in the copy matches how SealFile computed byte 16, so a correct
  // header sums to 0.
  Bytes Header(Data.begin(), Data.begin() + kFileHeaderSize);
  Header[17] = 0;
  Header[23] = 0;
  if (Sum8(Header, 0, kFileHeaderSize) != 0) {
    throw Failure{Path + ": the file header checksum is wrong"};
  }
  if (Data[23] != kValidState) {
    throw Failure{Path + ": file state " + image::Hex(Data[23]) + " is not that of a valid file for erase polarity 1 (" +
                  image::Hex(kValidState) + ")"};
  }
  bool DataSumOk = (Attributes & kAttribChecksum) != 0 ? (uint8_t)(Sum8(Data, kFileHeaderSize, Data.size()) + Data[17]) == 0
                                                       : Data[17] == kNoDataChecksum;
  if (!DataSumOk) {
    throw Failure{Path + ": the file data checksum is wrong"};
  }
  FfsFile F;
  std::copy(Data.begin(), Data.begin() + 16, F.Name.Bytes.begin());
  F.Type = Data[18];
  const uint32_t *Table = (Attributes & kAttribDataAlignment2) != 0 ? kAlignments2 : kAlignments;
  // The value is never below 8, since every file starts on 8 bytes. Attributes 0x28 give index 5
  // and 4096.
  F.DataAlignment = std::max(Table[(Attributes >> 3) & 7], kNaturalAlignment);
  F.Data = std::move(Data);
  return F;
}

std::vector<SectionSpan> ListSections(const Bytes &File, const std::string &Path) {
  std::vector<SectionSpan> Spans;
  // Raw, pad and OEM file types hold no sections.
  if (File[18] < 0x02 || File[18] > 0x0F) {
    return Spans;
  }
  size_t At = kFileHeaderSize;
  // Each section is read with its size counting its header; a 24-bit size of kMaxSize24 means a
  // 32-bit size follows. The next section starts at the following 4-byte boundary. Padding may
  // move At past the end, which also ends the loop.
  while (At < File.size()) {
    if (File.size() - At < 4) {
      throw Failure{Path + ": a section header runs past the end of the file"};
    }
    size_t Header = 4;
    uint32_t Size = Get24(File, At);
    if (Size == kMaxSize24) { // the extended form: a 32-bit size follows
      Header = 8;
      Size = image::Read32(File, At + 4);
    }
    // A size below the header length, such as 0, would stop At advancing, so it is rejected. So is
    // a size that runs past the file.
    if (Size < Header || Size > File.size() - At) {
      throw Failure{Path + ": the section at " + image::Hex(At) + " has a bad size " + image::Hex(Size)};
    }
    Spans.push_back({File[At + 3], At + Header, Size - Header});
    At = (At + Size + 3) & ~(size_t)3;
  }
  return Spans;
}

// Only the first UI section is read. Reading stops at a null unit or the section's end, and a unit
// outside printable ASCII becomes '?'.
std::string UiName(const Bytes &File, const std::string &Path) {
  std::string Name;
  for (const SectionSpan &S : ListSections(File, Path)) {
    if (S.Type != kSectionUserInterface) {
      continue;
    }
    for (size_t At = S.DataOffset; At + 1 < S.DataOffset + S.DataSize; At += 2) {
      uint16_t C = image::Read16(File, At);
      if (C == 0) {
        break;
      }
      Name.push_back(C < 0x20 || C > 0x7E ? '?' : (char)C);
    }
    break;
  }
  return Name;
}

void RebaseTe(Bytes &Te, uint64_t NewBase, const std::string &Name) {
  const image::TeImage T = image::ParseTe(Te, Name);
  if (T.Machine == kMachineIa32 && NewBase > 0xFFFFFFFF) {
    throw Failure{Name + ": an IA-32 image cannot run at " + image::Hex(NewBase) + ", above 4 GiB"};
  }
  // When NewBase is below ImageBase, the unsigned Delta wraps. Adding it still gives the right
  // address modulo 2^32 or 2^64, and the 32-bit case adds only its low half.
  const uint64_t Delta = NewBase - T.ImageBase;
  if (T.Reloc.Size == 0 && T.Reloc.Rva == 0 && Delta != 0) {
    // A zero size with a nonzero address marks a position-independent image,
    // which needs no fix-ups; with both zero the relocations were stripped.
    throw Failure{Name + " has no relocations and cannot be moved from " + image::Hex(T.ImageBase) + " to " +
                  image::Hex(NewBase)};
  }
  if (T.Reloc.Size != 0) {
    // Entries of type kRelAbsolute carry no fix-up and are skipped.
    image::ForEachRelocation(Te, (size_t)T.FileOffset(T.Reloc.Rva), T.Reloc.Size, Name, [&](unsigned Type, uint32_t Rva) {
      if (Type == image::kRelAbsolute) {
        return;
      }
      if (Type != image::kRelHighLow && Type != image::kRelDir64) {
        throw Failure{Name + ": relocation type " + std::to_string(Type) + " at RVA " + image::Hex(Rva) +
                      " is not one that mkfv applies (32-bit or 64-bit address)"};
      }
      const size_t Width = Type == image::kRelHighLow ? 4 : 8;
      const int64_t At = T.FileOffset(Rva);
      // The fixed-up field must lie after the TE header and wholly inside the bytes given.
      if (At < (int64_t)image::kTeHeaderSize || At + (int64_t)Width > (int64_t)Te.size()) {
        throw Failure{Name + ": the relocation at RVA " + image::Hex(Rva) + " lies outside the image's file data"};
      }
      if (Width == 4) {
        image::Write32(Te, (size_t)At, image::Read32(Te, (size_t)At) + (uint32_t)Delta);
      } else {
        image::Write64(Te, (size_t)At, image::Read64(Te, (size_t)At) + Delta);
      }
    });
  }
  // The TE header's 64-bit image base lives at offset 16. It is written only after every fix-up
  // has succeeded.
  image::Write64(Te, 16, NewBase);
}

} // namespace mkfv
