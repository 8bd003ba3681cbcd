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
// writable section that holds anything, images that import symbols, images
// whose sections sit at different file offsets and addresses, sections that
// need more memory than their file data covers, and sections that overlap.
// The output is written only when the conversion succeeds.
#include "BuildVersion.h"
#include "PeImage.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace image;

bool Overlap(uint64_t A, uint64_t ALength, uint64_t B, uint64_t BLength) {
  return ALength != 0 && BLength != 0 && A < B + BLength && B < A + ALength;
}

// A section's extent in memory: its VirtualSize, or its file data when the
// VirtualSize is 0, as the PE format allows.
uint32_t MemorySize(const Section &S) { return S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData; }

// Sections that share bytes, in the file or in memory, cannot both be what
// the flash holds at their addresses.
void CheckNoOverlap(const PeImage &P, const std::string &Path) {
  for (size_t I = 0; I < P.Sections.size(); I++) {
    for (size_t J = I + 1; J < P.Sections.size(); J++) {
      const Section &A = P.Sections[I];
      const Section &B = P.Sections[J];
      if (Overlap(A.PointerToRawData, A.SizeOfRawData, B.PointerToRawData, B.SizeOfRawData)) {
        throw Failure{Path + ": sections " + A.Name + " and " + B.Name + " overlap in the file (at " +
                      Hex(A.PointerToRawData) + " and " + Hex(B.PointerToRawData) + ")"};
      }
      if (Overlap(A.VirtualAddress, MemorySize(A), B.VirtualAddress, MemorySize(B))) {
        throw Failure{Path + ": sections " + A.Name + " and " + B.Name + " overlap in memory (at " +
                      Hex(A.VirtualAddress) + " and " + Hex(B.VirtualAddress) + ")"};
      }
    }
  }
}

// What keeps an image from executing in place from flash as a TE image.
void CheckExecuteInPlace(const PeImage &P, const std::string &Path) {
  if (P.Sections.size() > 255) {
    throw Failure{Path + ": more than 255 sections"};
  }
  for (const Section &S : P.Sections) {
    if ((S.Characteristics & kScnMemWrite) != 0 && (S.VirtualSize != 0 || S.SizeOfRawData != 0)) {
      throw Failure{Path + ": section " + S.Name + " is writable and holds " +
                    std::to_string(S.VirtualSize > S.SizeOfRawData ? S.VirtualSize : S.SizeOfRawData) +
                    " bytes; a module that runs in place from flash can have no writable data"};
    }
    if (S.SizeOfRawData != 0 && S.PointerToRawData < P.SectionTable + P.Sections.size() * kSectionHeaderSize) {
      throw Failure{Path + ": section " + S.Name + " overlaps the headers"};
    }
    if (S.VirtualSize > S.SizeOfRawData) {
      throw Failure{Path + ": section " + S.Name + " takes " + std::to_string(S.VirtualSize) +
                    " bytes in memory but holds only " + std::to_string(S.SizeOfRawData) +
                    " in the file; run in place, the rest would be whatever follows it in flash"};
    }
  }
  CheckNoOverlap(P, Path);
  for (const Section &S : P.Sections) {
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
  Te.insert(Te.end(), P.Data.begin() + (long)P.SectionTable, P.Data.end());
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
  PeImage P = ParsePe(ReadFile(PePath), PePath);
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
  Expect(Te.size() == P.Data.size() - Stripped + kTeHeaderSize, "TE size is not the PE size less the stripped headers");

  // A loader finds RVA r of a TE image at file offset r - StrippedSize + 40.
  const size_t Shift = Stripped - kTeHeaderSize;
  for (const Section &S : P.Sections) {
    Expect(S.SizeOfRawData == 0 || S.VirtualAddress >= Stripped,
           "section " + S.Name + " starts inside the stripped headers");
  }
  Expect(P.EntryPoint >= Stripped, "entry point lies inside the stripped headers");
  Expect(P.Directories[kDirBaseReloc].Size == 0 || P.Directories[kDirBaseReloc].Rva >= Stripped,
         "relocations lie inside the stripped headers");
  ExpectSame(P.Data, P.SectionTable, Te, kTeHeaderSize, P.Sections.size() * kSectionHeaderSize, "section headers");
  for (const Section &S : P.Sections) {
    ExpectSame(P.Data, S.PointerToRawData, Te, S.VirtualAddress - Shift, S.SizeOfRawData, "section " + S.Name);
  }
  ExpectSame(P.Data, PeOffset(P, P.EntryPoint, 16), Te, P.EntryPoint - Shift, 16, "code at the entry point");
  const Directory &Reloc = P.Directories[kDirBaseReloc];
  if (Reloc.Size != 0) {
    ExpectSame(P.Data, PeOffset(P, Reloc.Rva, Reloc.Size), Te, Reloc.Rva - Shift, Reloc.Size, "base relocations");
  }
  std::printf("OK: %s matches %s: entry %s, %zu sections, stripped %u bytes, %u bytes of relocations\n",
              TePath.c_str(), PePath.c_str(), Hex(P.EntryPoint).c_str(), P.Sections.size(), Stripped, Reloc.Size);
}

void Convert(const std::string &PePath, const std::string &TePath) {
  PeImage P = ParsePe(ReadFile(PePath), PePath);
  CheckExecuteInPlace(P, PePath);
  std::vector<uint8_t> Te = MakeTe(P);
  WriteFileAtomically(TePath, Te);
  std::printf("pe2te: %s: %zu sections, %zu header bytes stripped, entry %s, %u bytes of relocations\n",
              TePath.c_str(), P.Sections.size(), P.SectionTable, Hex(P.EntryPoint).c_str(),
              P.Directories[kDirBaseReloc].Size);
}

} // namespace

int main(int Argc, char **Argv) {
  CLI::App App{"Turns a linked PE32 (or PE32+) image into a TE image, as PEI modules are stored in a firmware "
               "volume, refusing what cannot run in place from flash; with --check, compares a TE image with the "
               "PE image it came from. - as IN.pe32 reads standard input.",
               "pe2te"};
  App.footer("Exit codes:\n"
             "  0  converted; with --check, the TE image matches\n"
             "  1  a bad or unreadable image, an image that cannot run in place, or a TE image that does not "
             "match\n"
             "  2  a bad command line\n");
  App.set_version_flag("--version", [] { return VersionLine("pe2te"); }, "print the version and exit");
  bool CheckOnly = false;
  std::string PePath, TePath;
  App.add_flag("--check", CheckOnly, "compare IN.te with IN.pe32 instead of writing it");
  App.add_option("pe", PePath, "the PE image (IN.pe32)")->required();
  App.add_option("te", TePath, "the TE image to write (OUT.te), or to check (IN.te)")->required();
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? 0 : 2;
  }
  // Standard output carries the summary of what was written.
  if (!CheckOnly && TePath == "-") {
    std::fprintf(stderr, "pe2te: error: - as OUT.te: the TE image is written to a file, not to standard output: give "
                         "a file name\n");
    return 2;
  }
  try {
    if (CheckOnly) {
      Check(PePath, TePath);
    } else {
      Convert(PePath, TePath);
    }
    return 0;
  } catch (const Failure &F) {
    std::fprintf(stderr, "pe2te: error: %s\n", F.What.c_str());
    return 1;
  }
}
