// pe2te: turns a linked PE32 (or PE32+) image into a terse executable (TE)
// image as PEI modules are stored in a firmware volume, and checks a TE image
// against the PE image it came from.
//
//   pe2te IN.pe32 OUT.te           convert
//   pe2te --check IN.pe32 IN.te    compare the TE header and contents with the PE image
//
// The TE header replaces the DOS header, the PE signature, the file header and
// the optional header. Everything from the section table on is kept byte for
// byte, so every file offset moves by (StrippedSize - sizeof(TE header)); a
// loader applies that shift to the RVAs it is given. The converter refuses
// images that a module executing in place from flash cannot be: images with a
// writable section that holds anything, images that import symbols, and
// images whose sections sit at different file offsets and addresses.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;   // "MZ"
constexpr uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr uint16_t kTeSignature = 0x5A56; // "VZ"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr size_t kTeHeaderSize = 40;
constexpr size_t kSectionHeaderSize = 40;

enum DirectoryIndex { kDirImport = 1, kDirBaseReloc = 5, kDirDebug = 6, kDirDelayImport = 13 };

struct Directory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics;
};

struct PeImage {
  std::vector<uint8_t> Bytes;
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint32_t EntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint16_t Subsystem = 0;
  size_t SectionTable = 0; // file offset of the section table: the bytes a TE image strips
  std::vector<Directory> Directories;
  std::vector<Section> Sections;
};

struct Failure {
  std::string What;
};

uint16_t Read16(const std::vector<uint8_t> &B, size_t At) {
  if (At + 2 > B.size()) {
    throw Failure{"file ends inside a header (offset " + std::to_string(At) + ")"};
  }
  return (uint16_t)(B[At] | B[At + 1] << 8);
}
uint32_t Read32(const std::vector<uint8_t> &B, size_t At) { return Read16(B, At) | (uint32_t)Read16(B, At + 2) << 16; }
uint64_t Read64(const std::vector<uint8_t> &B, size_t At) { return Read32(B, At) | (uint64_t)Read32(B, At + 4) << 32; }
void Write16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}
void Write32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  Write16(B, At, (uint16_t)V);
  Write16(B, At + 2, (uint16_t)(V >> 16));
}
void Write64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  Write32(B, At, (uint32_t)V);
  Write32(B, At + 4, (uint32_t)(V >> 32));
}

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)V);
  return Text;
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw Failure{"cannot read " + Path};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

PeImage ParsePe(const std::string &Path) {
  PeImage P;
  P.Bytes = ReadFile(Path);
  const auto &B = P.Bytes;
  if (B.size() < 64 || Read16(B, 0) != kDosMagic) {
    throw Failure{Path + " is not a PE image (no MZ header)"};
  }
  size_t Pe = Read32(B, 0x3C);
  if (Read32(B, Pe) != kPeSignature) {
    throw Failure{Path + " is not a PE image (no PE signature)"};
  }
  size_t File = Pe + 4;
  P.Machine = Read16(B, File);
  uint16_t SectionCount = Read16(B, File + 2);
  uint16_t OptionalSize = Read16(B, File + 16);
  size_t Opt = File + 20;
  P.Magic = Read16(B, Opt);
  if (P.Magic != kPe32Magic && P.Magic != kPe32PlusMagic) {
    throw Failure{Path + ": unknown optional header magic " + Hex(P.Magic)};
  }
  bool Plus = P.Magic == kPe32PlusMagic;
  P.EntryPoint = Read32(B, Opt + 16);
  P.BaseOfCode = Read32(B, Opt + 20);
  P.ImageBase = Plus ? Read64(B, Opt + 24) : Read32(B, Opt + 28);
  P.SectionAlignment = Read32(B, Opt + 32);
  P.FileAlignment = Read32(B, Opt + 36);
  P.Subsystem = Read16(B, Opt + 68);
  size_t DirCountAt = Opt + (Plus ? 108 : 92);
  uint32_t DirCount = Read32(B, DirCountAt);
  if (DirCount > 16 || DirCountAt + 4 + DirCount * 8 > Opt + OptionalSize) {
    throw Failure{Path + ": data directories do not fit the optional header"};
  }
  P.Directories.resize(16);
  for (uint32_t Index = 0; Index < DirCount; Index++) {
    P.Directories[Index] = {Read32(B, DirCountAt + 4 + Index * 8), Read32(B, DirCountAt + 8 + Index * 8)};
  }
  P.SectionTable = Opt + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    size_t At = P.SectionTable + Index * kSectionHeaderSize;
    Section S;
    if (At + kSectionHeaderSize > B.size()) {
      throw Failure{Path + ": section table runs past the end of the file"};
    }
    S.Name.assign((const char *)&B[At], strnlen((const char *)&B[At], 8));
    S.VirtualSize = Read32(B, At + 8);
    S.VirtualAddress = Read32(B, At + 12);
    S.SizeOfRawData = Read32(B, At + 16);
    S.PointerToRawData = Read32(B, At + 20);
    S.Characteristics = Read32(B, At + 36);
    if ((uint64_t)S.PointerToRawData + S.SizeOfRawData > B.size()) {
      throw Failure{Path + ": section " + S.Name + " runs past the end of the file"};
    }
    P.Sections.push_back(S);
  }
  return P;
}

// What keeps an image from executing in place from flash as a TE image.
void CheckExecuteInPlace(const PeImage &P, const std::string &Path) {
  for (const Section &S : P.Sections) {
    if ((S.Characteristics & kScnMemWrite) != 0 && (S.VirtualSize != 0 || S.SizeOfRawData != 0)) {
      throw Failure{Path + ": section " + S.Name + " is writable and holds " +
                    std::to_string(S.VirtualSize > S.SizeOfRawData ? S.VirtualSize : S.SizeOfRawData) +
                    " bytes; a module that runs in place from flash can have no writable data"};
    }
    if (S.SizeOfRawData != 0 && S.PointerToRawData < P.SectionTable + P.Sections.size() * kSectionHeaderSize) {
      throw Failure{Path + ": section " + S.Name + " overlaps the headers"};
    }
    if (S.VirtualAddress != S.PointerToRawData) {
      throw Failure{Path + ": section " + S.Name + " lies at file offset " + Hex(S.PointerToRawData) +
                    " but at address " + Hex(S.VirtualAddress) +
                    "; link with the section alignment equal to the file alignment"};
    }
  }
  if (P.Directories[kDirImport].Size != 0 || P.Directories[kDirImport].Rva != 0) {
    throw Failure{Path + ": the image imports symbols; a PEI module can import nothing"};
  }
  if (P.Directories[kDirDelayImport].Size != 0) {
    throw Failure{Path + ": the image has delay-loaded imports; a PEI module can import nothing"};
  }
  if (P.Sections.size() > 255) {
    throw Failure{Path + ": more than 255 sections"};
  }
  if (P.SectionTable > 0xFFFF || P.SectionTable < kTeHeaderSize) {
    throw Failure{Path + ": headers of " + std::to_string(P.SectionTable) + " bytes cannot be stripped"};
  }
  if (P.Subsystem > 0xFF) {
    throw Failure{Path + ": subsystem " + std::to_string(P.Subsystem) + " does not fit a TE header"};
  }
}

std::vector<uint8_t> MakeTe(const PeImage &P) {
  std::vector<uint8_t> Te(kTeHeaderSize, 0);
  Write16(Te, 0, kTeSignature);
  Write16(Te, 2, P.Machine);
  Te[4] = (uint8_t)P.Sections.size();
  Te[5] = (uint8_t)P.Subsystem;
  Write16(Te, 6, (uint16_t)P.SectionTable);
  Write32(Te, 8, P.EntryPoint);
  Write32(Te, 12, P.BaseOfCode);
  Write64(Te, 16, P.ImageBase);
  Write32(Te, 24, P.Directories[kDirBaseReloc].Rva);
  Write32(Te, 28, P.Directories[kDirBaseReloc].Size);
  Write32(Te, 32, P.Directories[kDirDebug].Rva);
  Write32(Te, 36, P.Directories[kDirDebug].Size);
  Te.insert(Te.end(), P.Bytes.begin() + (long)P.SectionTable, P.Bytes.end());
  return Te;
}

// File offset of an RVA in the PE image, through its section table.
size_t PeOffset(const PeImage &P, uint32_t Rva, uint32_t Length) {
  for (const Section &S : P.Sections) {
    if (Rva >= S.VirtualAddress && (uint64_t)Rva + Length <= (uint64_t)S.VirtualAddress + S.SizeOfRawData) {
      return S.PointerToRawData + (Rva - S.VirtualAddress);
    }
  }
  throw Failure{"RVA " + Hex(Rva) + " is not inside any section's file data"};
}

void Expect(bool Condition, const std::string &What) {
  if (!Condition) {
    throw Failure{What};
  }
}

void ExpectSame(const std::vector<uint8_t> &Pe, size_t PeAt, const std::vector<uint8_t> &Te, size_t TeAt, size_t Length,
                const std::string &What) {
  Expect(PeAt <= Pe.size() && Length <= Pe.size() - PeAt && TeAt <= Te.size() && Length <= Te.size() - TeAt,
         What + ": outside the file");
  Expect(std::memcmp(&Pe[PeAt], &Te[TeAt], Length) == 0,
         What + ": TE bytes at " + Hex(TeAt) + " differ from PE bytes at " + Hex(PeAt));
}

void Check(const std::string &PePath, const std::string &TePath) {
  PeImage P = ParsePe(PePath);
  CheckExecuteInPlace(P, PePath);
  std::vector<uint8_t> Te = ReadFile(TePath);
  Expect(Te.size() >= kTeHeaderSize, TePath + " is shorter than a TE header");
  Expect(Read16(Te, 0) == kTeSignature, "signature is not \"VZ\"");
  Expect(Read16(Te, 2) == P.Machine, "machine " + Hex(Read16(Te, 2)) + " is not the PE image's " + Hex(P.Machine));
  Expect(Te[4] == P.Sections.size(), "section count " + std::to_string(Te[4]) + " is not " +
                                         std::to_string(P.Sections.size()));
  Expect(Te[5] == P.Subsystem, "subsystem " + std::to_string(Te[5]) + " is not " + std::to_string(P.Subsystem));
  uint16_t Stripped = Read16(Te, 6);
  Expect(Stripped == P.SectionTable, "stripped size " + Hex(Stripped) + " is not the PE headers' " +
                                         Hex(P.SectionTable));
  Expect(Read32(Te, 8) == P.EntryPoint, "entry point " + Hex(Read32(Te, 8)) + " is not " + Hex(P.EntryPoint));
  Expect(Read32(Te, 12) == P.BaseOfCode, "base of code differs");
  Expect(Read64(Te, 16) == P.ImageBase, "image base differs");
  Expect(Read32(Te, 24) == P.Directories[kDirBaseReloc].Rva && Read32(Te, 28) == P.Directories[kDirBaseReloc].Size,
         "relocation directory differs");
  Expect(Read32(Te, 32) == P.Directories[kDirDebug].Rva && Read32(Te, 36) == P.Directories[kDirDebug].Size,
         "debug directory differs");
  Expect(Te.size() == P.Bytes.size() - Stripped + kTeHeaderSize, "TE size is not the PE size less the stripped headers");

  // A loader finds RVA r of a TE image at file offset r - StrippedSize + 40.
  const size_t Shift = Stripped - kTeHeaderSize;
  for (const Section &S : P.Sections) {
    Expect(S.SizeOfRawData == 0 || S.VirtualAddress >= Stripped,
           "section " + S.Name + " starts inside the stripped headers");
  }
  Expect(P.EntryPoint >= Stripped, "entry point lies inside the stripped headers");
  Expect(P.Directories[kDirBaseReloc].Size == 0 || P.Directories[kDirBaseReloc].Rva >= Stripped,
         "relocations lie inside the stripped headers");
  ExpectSame(P.Bytes, P.SectionTable, Te, kTeHeaderSize, P.Sections.size() * kSectionHeaderSize, "section headers");
  for (const Section &S : P.Sections) {
    ExpectSame(P.Bytes, S.PointerToRawData, Te, S.VirtualAddress - Shift, S.SizeOfRawData, "section " + S.Name);
  }
  ExpectSame(P.Bytes, PeOffset(P, P.EntryPoint, 16), Te, P.EntryPoint - Shift, 16, "code at the entry point");
  const Directory &Reloc = P.Directories[kDirBaseReloc];
  if (Reloc.Size != 0) {
    ExpectSame(P.Bytes, PeOffset(P, Reloc.Rva, Reloc.Size), Te, Reloc.Rva - Shift, Reloc.Size, "base relocations");
  }
  std::printf("OK: %s matches %s: entry %s, %zu sections, stripped %u bytes, %u bytes of relocations\n",
              TePath.c_str(), PePath.c_str(), Hex(P.EntryPoint).c_str(), P.Sections.size(), Stripped, Reloc.Size);
}

void Convert(const std::string &PePath, const std::string &TePath) {
  PeImage P = ParsePe(PePath);
  CheckExecuteInPlace(P, PePath);
  std::vector<uint8_t> Te = MakeTe(P);
  std::ofstream Out(TePath, std::ios::binary | std::ios::trunc);
  Out.write((const char *)Te.data(), (std::streamsize)Te.size());
  if (!Out) {
    throw Failure{"cannot write " + TePath};
  }
  std::printf("pe2te: %s: %zu sections, %zu header bytes stripped, entry %s, %u bytes of relocations\n",
              TePath.c_str(), P.Sections.size(), P.SectionTable, Hex(P.EntryPoint).c_str(),
              P.Directories[kDirBaseReloc].Size);
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  try {
    if (Args.size() == 3 && Args[0] == "--check") {
      Check(Args[1], Args[2]);
      return 0;
    }
    if (Args.size() == 2 && Args[0][0] != '-') {
      Convert(Args[0], Args[1]);
      return 0;
    }
    std::fprintf(stderr, "usage: pe2te IN.pe32 OUT.te\n       pe2te --check IN.pe32 IN.te\n");
    return 2;
  } catch (const Failure &F) {
    std::fprintf(stderr, "pe2te: error: %s\n", F.What.c_str());
    if (Args.size() == 2) {
      std::remove(Args[1].c_str());
    }
    return 1;
  }
}
