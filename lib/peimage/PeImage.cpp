// Reading PE32, PE32+ and TE images for pe2te and mkfv.
#include "PeImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace image {

// Little-endian read; the test is written as B.size() - At < 2 rather than At + 2 > B.size() so
// that a huge At cannot wrap around, and At == B.size() still fails.
uint16_t Read16(const Bytes &B, size_t At) {
  if (At > B.size() || B.size() - At < 2) {
    throw Failure{"file ends inside a header (offset " + std::to_string(At) + ")"};
  }
  return (uint16_t)(B[At] | B[At + 1] << 8);
}
// Built from two 16-bit reads, so each half is bounds-checked and a value straddling the end
// throws Failure.
uint32_t Read32(const Bytes &B, size_t At) { return Read16(B, At) | (uint32_t)Read16(B, At + 2) << 16; }
uint64_t Read64(const Bytes &B, size_t At) { return Read32(B, At) | (uint64_t)Read32(B, At + 4) << 32; }
// at() throws std::out_of_range rather than Failure when At is out of range, so callers write only
// inside buffers they have sized.
void Write16(Bytes &B, size_t At, uint16_t V) {
  B.at(At) = (uint8_t)V;
  B.at(At + 1) = (uint8_t)(V >> 8);
}
void Write32(Bytes &B, size_t At, uint32_t V) {
  Write16(B, At, (uint16_t)V);
  Write16(B, At + 2, (uint16_t)(V >> 16));
}
void Write64(Bytes &B, size_t At, uint64_t V) {
  Write32(B, At, (uint32_t)V);
  Write32(B, At + 4, (uint32_t)(V >> 32));
}

// Both paths enforce kMaxInputSize: a file by its size before any read, standard input by counting
// while reading.
Bytes ReadFile(const std::string &Path) {
  if (Path == "-") {
    // Standard input, read up to one byte past the cap.
    Bytes Data;
    char Buffer[65536];
    // The loop stops once Data passes the cap, so at most one 64 KiB chunk beyond it is read,
    // enough to tell an oversized input from one exactly at the cap.
    while (Data.size() <= kMaxInputSize && std::cin.read(Buffer, sizeof Buffer).gcount() > 0) {
      Data.insert(Data.end(), Buffer, Buffer + std::cin.gcount());
    }
    if (Data.size() > kMaxInputSize) {
      throw Failure{"standard input holds more than the " + std::to_string(kMaxInputSize) +
                    " bytes that an image or firmware file can be"};
    }
    return Data;
  }
  std::error_code Error;
  // The error_code overload reports failure in Error instead of throwing, so a missing path is
  // handled by the type checks below.
  std::filesystem::file_status Status = std::filesystem::status(Path, Error);
  if (Status.type() == std::filesystem::file_type::directory) {
    throw Failure{"cannot read " + Path + ": a directory, not a file"};
  }
  if (Status.type() == std::filesystem::file_type::not_found) {
    throw Failure{"cannot read " + Path + ": no such file"};
  }
  if (Status.type() != std::filesystem::file_type::regular) {
    // Other types, including none when status failed, are refused; Error's text is used when
    // status set it.
    throw Failure{"cannot read " + Path + ": " + (Error ? Error.message() : std::string("not a regular file"))};
  }
  uintmax_t Size = std::filesystem::file_size(Path, Error);
  if (Error) {
    throw Failure{"cannot read " + Path + ": " + Error.message()};
  }
  if (Size > kMaxInputSize) {
    throw Failure{Path + " is " + std::to_string(Size) + " bytes, more than the " + std::to_string(kMaxInputSize) +
                  " that an image or firmware file can be"};
  }
  // Data is sized from file_size, so a file that shrinks before the read makes read fail and gives
  // "cannot read".
  Bytes Data((size_t)Size);
  std::ifstream In(Path, std::ios::binary);
  if (!In.read((char *)Data.data(), (std::streamsize)Data.size())) {
    throw Failure{"cannot read " + Path};
  }
  return Data;
}

void WriteFileAtomically(const std::string &Path, const Bytes &Data) {
  // The process id in the name keeps two concurrent runs writing the same Path from sharing one
  // temporary file.
  const std::string Temporary = Path + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write((const char *)Data.data(), (std::streamsize)Data.size());
    // close() flushes, so checking Out after it also catches write errors that appear only at
    // flush.
    Out.close();
    if (!Out) {
      std::remove(Temporary.c_str());
      throw Failure{"cannot write " + Path};
    }
  }
  // rename swaps the complete file into Path in one step; on failure the temporary is removed
  // before throwing.
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    std::remove(Temporary.c_str());
    throw Failure{"cannot write " + Path};
  }
}

namespace {

// Reads one 40-byte section header at At; callers run CheckTableFits first, since &B[At] and
// strnlen are not bounds-checked. strnlen stops at 8, so an eight-character name with no NUL is
// taken whole.
Section ReadSectionHeader(const Bytes &B, size_t At) {
  Section S;
  S.Name.assign((const char *)&B[At], strnlen((const char *)&B[At], 8));
  S.VirtualSize = Read32(B, At + 8);
  S.VirtualAddress = Read32(B, At + 12);
  S.SizeOfRawData = Read32(B, At + 16);
  S.PointerToRawData = Read32(B, At + 20);
  S.Characteristics = Read32(B, At + 36);
  return S;
}

// Divides rather than multiplying Count by 40 so the check cannot overflow; 200 bytes after At
// hold 200 / 40 = 5 headers, enough for Count up to 5.
void CheckTableFits(const Bytes &B, size_t At, size_t Count, const std::string &Name) {
  if (At > B.size() || (B.size() - At) / kSectionHeaderSize < Count) {
    throw Failure{Name + ": section table runs past the end of the file"};
  }
}

} // namespace

// Data is taken by value and moved into P, so the returned image owns its bytes and B refers to
// P.Data throughout.
PeImage ParsePe(Bytes Data, const std::string &Name) {
  PeImage P;
  P.Data = std::move(Data);
  const Bytes &B = P.Data;
  if (B.size() < 2 || Read16(B, 0) != kDosMagic) {
    throw Failure{Name + " is not a PE image (no MZ header)"};
  }
  // Offset 0x3C of the DOS header holds the file offset of the PE signature; Read32 throws Failure
  // if it or the signature lies outside the file.
  size_t Pe = Read32(B, 0x3C);
  if (Read32(B, Pe) != kPeSignature) {
    throw Failure{Name + " is not a PE image (no PE signature)"};
  }
  size_t File = Pe + 4;
  P.Machine = Read16(B, File);
  uint16_t SectionCount = Read16(B, File + 2);
  uint16_t OptionalSize = Read16(B, File + 16);
  // The COFF file header is 20 bytes long, so the optional header starts at Pe + 24.
  size_t Opt = File + 20;
  P.Magic = Read16(B, Opt);
  if (P.Magic != kPe32Magic && P.Magic != kPe32PlusMagic) {
    throw Failure{Name + ": unknown optional header magic " + Hex(P.Magic)};
  }
  bool Plus = P.Magic == kPe32PlusMagic;
  P.EntryPoint = Read32(B, Opt + 16);
  P.BaseOfCode = Read32(B, Opt + 20);
  // PE32+ has no BaseOfData, so its 64-bit ImageBase starts at 24; PE32 keeps BaseOfData at 24 and
  // a 32-bit ImageBase at 28.
  P.ImageBase = Plus ? Read64(B, Opt + 24) : Read32(B, Opt + 28);
  P.SectionAlignment = Read32(B, Opt + 32);
  P.FileAlignment = Read32(B, Opt + 36);
  P.Subsystem = Read16(B, Opt + 68);
  P.SizeOfImage = Read32(B, Opt + 56);
  P.SizeOfHeaders = Read32(B, Opt + 60);
  // The four stack and heap size fields are 8 bytes each in PE32+ and 4 in PE32, which moves
  // NumberOfRvaAndSizes from 92 to 108.
  size_t DirCountAt = Opt + (Plus ? 108 : 92);
  uint32_t DirCount = Read32(B, DirCountAt);
  // DirCount > 16 is tested first, so DirCount * 8 is at most 128 when the fit test runs; the
  // array of 8-byte entries must end inside OptionalSize.
  if (DirCount > 16 || DirCountAt + 4 + DirCount * 8 > Opt + OptionalSize) {
    throw Failure{Name + ": data directories do not fit the optional header"};
  }
  // Always 16 entries, so callers can index by DirectoryIndex; entries past DirCount stay zero.
  P.Directories.resize(16);
  for (uint32_t Index = 0; Index < DirCount; Index++) {
    P.Directories[Index] = {Read32(B, DirCountAt + 4 + Index * 8), Read32(B, DirCountAt + 8 + Index * 8)};
  }
  // The section table follows the optional header by its declared size, not by the size the magic
  // implies.
  P.SectionTable = Opt + OptionalSize;
  CheckTableFits(B, P.SectionTable, SectionCount, Name);
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    Section S = ReadSectionHeader(B, P.SectionTable + Index * kSectionHeaderSize);
    // The sum is taken in 64 bits so that two 32-bit fields near their maximum cannot wrap to a
    // small value.
    if ((uint64_t)S.PointerToRawData + S.SizeOfRawData > B.size()) {
      throw Failure{Name + ": section " + S.Name + " runs past the end of the file"};
    }
    P.Sections.push_back(S);
  }
  return P;
}

TeImage ParseTe(const Bytes &B, const std::string &Name) {
  // The fixed 40-byte header is checked before any field is read, so the reads up to offset 31
  // stay in range.
  if (B.size() < kTeHeaderSize || Read16(B, 0) != kTeSignature) {
    throw Failure{Name + " is not a TE image (no VZ header)"};
  }
  TeImage T;
  T.Machine = Read16(B, 2);
  // A one-byte count, so a TE image holds at most 255 sections.
  uint8_t SectionCount = B[4];
  T.StrippedSize = Read16(B, 6);
  T.EntryPoint = Read32(B, 8);
  T.ImageBase = Read64(B, 16);
  T.Reloc = {Read32(B, 24), Read32(B, 28)};
  // FileOffset relies on StrippedSize covering at least the TE header that replaces it.
  if (T.StrippedSize < kTeHeaderSize) {
    throw Failure{Name + ": stripped size " + std::to_string(T.StrippedSize) + " is smaller than the TE header"};
  }
  CheckTableFits(B, kTeHeaderSize, SectionCount, Name);
  for (uint8_t Index = 0; Index < SectionCount; Index++) {
    Section S = ReadSectionHeader(B, kTeHeaderSize + Index * kSectionHeaderSize);
    // PointerToRawData is a PE file offset and moves the same way as an RVA: with StrippedSize
    // 0x200, 0x400 maps to 0x400 - 0x200 + 40 = 0x228.
    int64_t At = T.FileOffset(S.PointerToRawData);
    // Sections without raw data are kept whatever their pointer; others must start after the TE
    // header and end inside the file, compared in int64_t so that a negative offset fails.
    if (S.SizeOfRawData != 0 && (At < (int64_t)kTeHeaderSize || At + S.SizeOfRawData > (int64_t)B.size())) {
      throw Failure{Name + ": section " + S.Name + " lies outside the file"};
    }
    T.Sections.push_back(S);
  }
  int64_t RelocAt = T.FileOffset(T.Reloc.Rva);
  // A zero-size relocation directory means there are none and skips the range check.
  if (T.Reloc.Size != 0 && (RelocAt < (int64_t)kTeHeaderSize || RelocAt + T.Reloc.Size > (int64_t)B.size())) {
    throw Failure{Name + ": base relocations lie outside the file"};
  }
  return T;
}

void ForEachRelocation(const Bytes &B, size_t Offset, uint32_t Size, const std::string &Name,
                       const std::function<void(unsigned Type, uint32_t Rva)> &Visit) {
  // Each block is an 8-byte header, the page RVA and the block size, followed by 2-byte entries.
  size_t End = Offset + Size;
  // Written as Size > B.size() - Offset so the range test itself cannot overflow.
  if (Offset > B.size() || Size > B.size() - Offset) {
    throw Failure{Name + ": base relocations lie outside the file"};
  }
  while (Offset + 8 <= End) {
    uint32_t Page = Read32(B, Offset);
    uint32_t BlockSize = Read32(B, Offset + 4);
    // A block must hold its own header, contain whole entries and end within the range; a zero
    // size would otherwise loop forever on the same block.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > End - Offset) {
      throw Failure{Name + ": base-relocation block at " + Hex(Offset) + " has a bad size " + Hex(BlockSize)};
    }
    for (size_t At = Offset + 8; At < Offset + BlockSize; At += 2) {
      uint16_t Entry = Read16(B, At);
      // The top four bits give the type and the low twelve the offset in the page: entry 0x3123 in
      // the block for page 0x2000 visits type 3 at RVA 0x2123. Padding entries of type 0 are
      // passed on too.
      Visit(Entry >> 12, Page + (Entry & 0xFFF));
    }
    // A trailing fragment shorter than 8 bytes ends the loop without error.
    Offset += BlockSize;
  }
}

// A name not starting with '/', or an image without a COFF symbol table, is returned as read from
// the header.
std::string SectionName(const PeImage &P, const Section &S) {
  if (S.Name.empty() || S.Name[0] != '/') {
    return S.Name;
  }
  size_t FileHeader = Read32(P.Data, 0x3C) + 4;
  // FileHeader + 8 and FileHeader + 12 hold the symbol table's file offset and its symbol count.
  uint64_t Symbols = Read32(P.Data, FileHeader + 8);
  if (Symbols == 0) {
    return S.Name;
  }
  // The string table starts after the 18-byte symbols, and strtoull reads the decimal after '/':
  // "/4" with 10 symbols at 0x1000 gives 0x1000 + 180 + 4.
  uint64_t At = Symbols + 18ull * Read32(P.Data, FileHeader + 12) + std::strtoull(S.Name.c_str() + 1, nullptr, 10);
  std::string Name;
  // Reads up to the NUL or the end of the file, so an offset past the end yields an empty name.
  while (At < P.Data.size() && P.Data[At] != 0) {
    Name += (char)P.Data[At++];
  }
  return Name;
}

} // namespace image
