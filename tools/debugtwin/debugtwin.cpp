// debugtwin: writes the debug twin of a shipped image, the shipped image with
// DWARF sections added, for debuggers and the coverage and profile tools.
//
//   debugtwin --base SHIPPED LINKED     prints the image base to link LINKED at
//   debugtwin SHIPPED LINKED OUT MAP    writes OUT
//
// LINKED is the same objects compiled with DWARF as well as CodeView and
// linked the same way. Its extra section headers can push every section to a
// higher address (the PEI image keeps sections at their file offsets, so its
// first section sits right after the headers). Linking it again at an image
// base lower by that shift (modulo 2^32 for a 32-bit image) makes every address
// the linker writes, in the code as in the DWARF, the address the shipped
// image has. The twin is then built from the shipped image's own sections,
// byte for byte at their own addresses, followed by LINKED's debug sections;
// the build stops if LINKED's code or data differ from the shipped image's.
//
// Four things are added to or changed in what the compiler wrote, for the
// debuggers:
// - `.debug_frame`, the call frames of every function the link map MAP names,
//   worked out from the shipped code (Frames.h): the images carry no unwind
//   tables and no frame pointers, so without it no debugger finds a caller.
// - plain names: the DWARF's linkage names are the Microsoft-decorated ones,
//   which gdb and lldb cannot undecorate and then use as the function's only
//   name ("break LocatePeiPpi" would find nothing). Their attributes are
//   renamed DW_AT_description, which no debugger takes for a name, so each
//   function is known by its own name and its scopes.
// - a symbol table of the images' functions and variables (the map's
//   symbols, by their plain names): gdb takes an address its minimal symbols
//   call data for data (without them, printing a pointer to a variable warned
//   "pc ... in address map, but not in symtab": gdb's index of the DWARF
//   holds the variables' addresses, and it looked for a function there), and
//   "info symbol ADDR", which reads only the minimal symbols, names the
//   function an address lies in.
// - no entry point in the headers (MakeTwin says why).
#include "BuildVersion.h"
#include "Frames.h"
#include "PeImage.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace image;

namespace {

size_t FileHeaderAt(const Bytes &B) { return Read32(B, 0x3C) + 4; }

bool IsDebugSection(const PeImage &P, const Section &S) { return SectionName(P, S).rfind(".debug_", 0) == 0; }

uint32_t AlignUp(uint32_t Value, uint32_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// How far LINKED's sections lie above the shipped image's; every section of
// the shipped image must be there, in order and of the same size.
uint32_t Shift(const PeImage &Shipped, const PeImage &Linked) {
  if (Shipped.Machine != Linked.Machine || Shipped.Magic != Linked.Magic ||
      Linked.Sections.size() < Shipped.Sections.size()) {
    throw Failure{"the linked image is not the shipped image's kind"};
  }
  uint32_t Delta = Linked.Sections[0].VirtualAddress - Shipped.Sections[0].VirtualAddress;
  for (size_t Index = 0; Index < Shipped.Sections.size(); Index++) {
    const Section &S = Shipped.Sections[Index], &L = Linked.Sections[Index];
    if (S.Name != L.Name || S.VirtualSize != L.VirtualSize || S.SizeOfRawData != L.SizeOfRawData ||
        L.VirtualAddress - S.VirtualAddress != Delta) {
      throw Failure{"section " + S.Name + " has another size or place in the linked image"};
    }
  }
  for (size_t Index = Shipped.Sections.size(); Index < Linked.Sections.size(); Index++) {
    if (!IsDebugSection(Linked, Linked.Sections[Index])) {
      throw Failure{"the linked image has a section " + SectionName(Linked, Linked.Sections[Index]) +
                    " the shipped image lacks"};
    }
  }
  return Delta;
}

// The bytes that say which PDB goes with the image: the debug directory and
// the records it points to. Each link writes its own.
bool InDebugRecords(const PeImage &P, uint32_t Rva) {
  const Directory &D = P.Directories[kDirDebug];
  if (Rva >= D.Rva && Rva < D.Rva + D.Size) {
    return true;
  }
  for (uint32_t Entry = 0; Entry + 28 <= D.Size; Entry += 28) {
    uint32_t At = 0;
    for (const Section &S : P.Sections) {
      if (D.Rva + Entry >= S.VirtualAddress && D.Rva + Entry < S.VirtualAddress + S.SizeOfRawData) {
        At = S.PointerToRawData + (D.Rva + Entry - S.VirtualAddress);
      }
    }
    uint32_t Size = Read32(P.Data, At + 16), Address = Read32(P.Data, At + 20);
    if (Rva >= Address && Rva < Address + Size) {
      return true;
    }
  }
  return false;
}

// The linked image's code and data must be the shipped image's: the DWARF
// describes the code it was linked with.
void CheckSameCode(const PeImage &Shipped, const PeImage &Linked, uint32_t Delta) {
  for (size_t Index = 0; Index < Shipped.Sections.size(); Index++) {
    const Section &S = Shipped.Sections[Index], &L = Linked.Sections[Index];
    if (S.Name == ".reloc") {
      continue; // lists addresses, which differ by the shift, in other pages: compared below
    }
    for (uint32_t Offset = 0; Offset < S.SizeOfRawData; Offset++) {
      if (InDebugRecords(Shipped, S.VirtualAddress + Offset) || InDebugRecords(Linked, L.VirtualAddress + Offset)) {
        continue;
      }
      if (Shipped.Data[S.PointerToRawData + Offset] != Linked.Data[L.PointerToRawData + Offset]) {
        throw Failure{"the linked image's " + S.Name + " differs from the shipped image's at RVA " +
                      Hex(S.VirtualAddress + Offset) + ": DWARF changed the code"};
      }
    }
  }
  std::vector<std::pair<unsigned, uint32_t>> A, B;
  const Directory &RS = Shipped.Directories[kDirBaseReloc], &RL = Linked.Directories[kDirBaseReloc];
  for (const Section &S : Shipped.Sections) {
    if (S.Name == ".reloc") {
      ForEachRelocation(Shipped.Data, S.PointerToRawData + (RS.Rva - S.VirtualAddress), RS.Size, "shipped",
                        [&](unsigned Type, uint32_t Rva) {
                          if (Type != kRelAbsolute) {
                            A.push_back({Type, Rva});
                          }
                        });
    }
  }
  for (const Section &S : Linked.Sections) {
    if (S.Name == ".reloc") {
      ForEachRelocation(Linked.Data, S.PointerToRawData + (RL.Rva - S.VirtualAddress), RL.Size, "linked",
                        [&](unsigned Type, uint32_t Rva) {
                          if (Type != kRelAbsolute) {
                            B.push_back({Type, Rva - Delta});
                          }
                        });
    }
  }
  if (A != B) {
    throw Failure{"the linked image relocates other places than the shipped image"};
  }
}

// Reads one LEB128 number of .debug_abbrev, within Limit.
uint64_t ReadLeb(const Bytes &B, size_t &At, size_t Limit) {
  uint64_t Value = 0;
  for (unsigned Shift = 0; At < Limit; Shift += 7) {
    uint8_t Byte = B[At++];
    if (Shift < 64) {
      Value |= (uint64_t)(Byte & 0x7F) << Shift;
    }
    if ((Byte & 0x80) == 0) {
      return Value;
    }
  }
  throw Failure{".debug_abbrev ends inside a number"};
}

// Renames every DW_AT_linkage_name (and the older DW_AT_MIPS_linkage_name)
// of the abbreviations in B[At, At + Size) to DW_AT_description, whose code
// takes the same one byte; the forms, and so .debug_info, stay as they are.
void PlainNames(Bytes &B, size_t At, size_t Size) {
  constexpr uint8_t kLinkageName = 0x6E, kDescription = 0x5A;
  size_t Limit = At + Size;
  while (At < Limit) {
    if (ReadLeb(B, At, Limit) == 0) {
      continue; // the end of one unit's abbreviations
    }
    ReadLeb(B, At, Limit); // tag
    At++;                  // children
    for (;;) {
      size_t NameAt = At;
      uint64_t Name = ReadLeb(B, At, Limit), Form = ReadLeb(B, At, Limit);
      if (Name == 0 && Form == 0) {
        break;
      }
      if (Form == 0x21) {
        ReadLeb(B, At, Limit); // DW_FORM_implicit_const's value
      }
      if (Name == kLinkageName) {
        B[NameAt] = kDescription;
      } else if (Name == 0x2007 && At - NameAt >= 2) {
        B[NameAt] = kDescription | 0x80; // the same number in two bytes
        B[NameAt + 1] = 0;
      }
    }
  }
}

// A function or variable of the image, for the twin's symbol table.
struct ImageSymbol {
  uint16_t Section; // numbered from 1, as the map and the symbol table number them
  uint32_t Offset;  // within the section
  std::string Name;
  bool Function;
};

// A template's integer argument as the decoration writes it after "$0", in
// its one-character form: "0".."9" for 1 to 10. Longer numbers end in an '@'
// that the search for the end of the scopes cannot tell from theirs: none.
std::optional<std::string> TemplateNumber(const std::string &Text) {
  if (Text.size() != 1 || Text[0] < '0' || Text[0] > '9') {
    return std::nullopt;
  }
  return std::to_string(Text[0] - '0' + 1);
}

// The plain name of a decorated name: "?Name@Scope@@..." is "Scope::Name",
// the anonymous namespace's scope "?A0x..." named as gdb names it, a class
// template with small integer arguments "?$Writer@$00" as "Writer<1>".
// Other templates and compiler-made names come back empty; an undecorated (C)
// name comes back as it is, without IA-32's leading underscore.
std::string PlainName(const std::string &Decorated, bool Ia32) {
  if (Decorated.empty() || Decorated[0] != '?') {
    return Ia32 && !Decorated.empty() && Decorated[0] == '_' ? Decorated.substr(1) : Decorated;
  }
  size_t End = Decorated.find("@@");
  if (End == std::string::npos) {
    return "";
  }
  std::vector<std::string> Pieces; // innermost first
  for (size_t At = 1; At < End;) {
    size_t Next = std::min(Decorated.find('@', At), End);
    Pieces.push_back(Decorated.substr(At, Next - At));
    At = Next + 1;
  }
  std::vector<std::string> Scopes; // innermost first
  for (size_t Index = 0; Index < Pieces.size(); Index++) {
    const std::string &P = Pieces[Index];
    if (P.rfind("?$", 0) == 0) {
      std::string Arguments;
      while (Index + 1 < Pieces.size() && Pieces[Index + 1].rfind("$0", 0) == 0) {
        std::optional<std::string> Number = TemplateNumber(Pieces[++Index].substr(2));
        if (!Number) {
          return "";
        }
        Arguments += (Arguments.empty() ? "" : ", ") + *Number;
      }
      if (Arguments.empty() || P.size() < 3) {
        return "";
      }
      Scopes.push_back(P.substr(2) + "<" + Arguments + ">");
    } else if (P.rfind("?A0x", 0) == 0) {
      Scopes.push_back("(anonymous namespace)");
    } else if (P.empty() || P[0] == '?' || P[0] == '$') {
      return "";
    } else {
      Scopes.push_back(P);
    }
  }
  std::string Name;
  for (auto It = Scopes.rbegin(); It != Scopes.rend(); ++It) {
    Name += (Name.empty() ? "" : "::") + *It;
  }
  return Name;
}

// The functions and variables an lld-link map names: its public and static
// symbols in the image's sections, each within its section, by its plain name.
std::vector<ImageSymbol> ImageSymbols(const std::string &MapText, const PeImage &Image) {
  std::vector<ImageSymbol> Out;
  for (const frames::MapSymbol &M : frames::LinkMapSymbols(MapText)) {
    if (M.Section == 0 || M.Section > Image.Sections.size()) {
      continue;
    }
    const Section &S = Image.Sections[M.Section - 1];
    std::string Name = PlainName(M.Name, Image.Magic == kPe32Magic);
    if (M.Offset < S.VirtualSize && !Name.empty()) {
      Out.push_back({(uint16_t)M.Section, M.Offset, Name, (S.Characteristics & (kScnCntCode | kScnMemExecute)) != 0});
    }
  }
  return Out;
}

Bytes MakeTwin(const PeImage &Shipped, const PeImage &Linked, const Bytes &Frames,
               const std::vector<ImageSymbol> &Symbols) {
  uint32_t Delta = Shift(Shipped, Linked);
  if ((uint32_t)(Shipped.ImageBase - Linked.ImageBase) != Delta) {
    throw Failure{"the linked image is not based " + Hex(Delta) + " below the shipped image"};
  }
  CheckSameCode(Shipped, Linked, Delta);

  std::vector<Section> Debug(Linked.Sections.begin() + Shipped.Sections.size(), Linked.Sections.end());
  size_t Count = Shipped.Sections.size() + Debug.size() + 1; // and .debug_frame
  uint32_t HeaderEnd = AlignUp(Shipped.SectionTable + Count * kSectionHeaderSize, Shipped.FileAlignment);

  // Shipped headers with room for the debug section headers; the sections
  // follow in file order, the debug sections at addresses after the image.
  Bytes Out(Shipped.Data.begin(), Shipped.Data.begin() + Shipped.SectionTable);
  Out.resize(HeaderEnd, 0);
  std::vector<Section> All = Shipped.Sections;
  uint32_t FileAt = HeaderEnd, Rva = AlignUp(Shipped.SizeOfImage, Shipped.SectionAlignment);
  for (Section &S : All) {
    S.PointerToRawData = FileAt;
    FileAt += S.SizeOfRawData;
  }
  for (Section D : Debug) {
    D.VirtualAddress = Rva;
    D.PointerToRawData = FileAt;
    Rva = AlignUp(Rva + D.VirtualSize, Shipped.SectionAlignment);
    FileAt += D.SizeOfRawData;
    All.push_back(D);
  }
  for (size_t Index = 0; Index < All.size(); Index++) {
    size_t At = Shipped.SectionTable + Index * kSectionHeaderSize;
    const Section &S = All[Index];
    const Section &From = Index < Shipped.Sections.size() ? Shipped.Sections[Index] : Debug[Index - Shipped.Sections.size()];
    const Bytes &Source = Index < Shipped.Sections.size() ? Shipped.Data : Linked.Data;
    size_t FromHeader =
        (Index < Shipped.Sections.size() ? Shipped.SectionTable : Linked.SectionTable) + Index * kSectionHeaderSize;
    std::memcpy(&Out[At], &Source[FromHeader], kSectionHeaderSize);
    Write32(Out, At + 12, S.VirtualAddress);
    Write32(Out, At + 20, S.PointerToRawData);
    Out.insert(Out.end(), Source.begin() + From.PointerToRawData,
               Source.begin() + From.PointerToRawData + From.SizeOfRawData);
  }

  // The frames, after the compiler's debug sections.
  size_t File = FileHeaderAt(Out), LinkedFile = FileHeaderAt(Linked.Data);
  uint32_t Strings = Read32(Linked.Data, LinkedFile + 8) + 18 * Read32(Linked.Data, LinkedFile + 12);
  if (Strings == 0 || Strings + 4ull > Linked.Data.size()) {
    throw Failure{"the linked image has no string table for its debug section names"};
  }
  uint32_t StringsSize = Read32(Linked.Data, Strings);
  if (StringsSize < 4 || (uint64_t)Strings + StringsSize > Linked.Data.size()) {
    throw Failure{"the linked image's string table runs past its end"};
  }
  {
    Section F{};
    F.VirtualAddress = Rva;
    F.VirtualSize = (uint32_t)Frames.size();
    F.SizeOfRawData = AlignUp(F.VirtualSize, Shipped.FileAlignment);
    F.PointerToRawData = FileAt;
    size_t At = Shipped.SectionTable + All.size() * kSectionHeaderSize;
    std::string Name = "/" + std::to_string(StringsSize);
    std::memset(&Out[At], 0, kSectionHeaderSize);
    std::memcpy(&Out[At], Name.data(), Name.size());
    Write32(Out, At + 8, F.VirtualSize);
    Write32(Out, At + 12, F.VirtualAddress);
    Write32(Out, At + 16, F.SizeOfRawData);
    Write32(Out, At + 20, F.PointerToRawData);
    Write32(Out, At + 36, 0x42000040); // initialised data, discardable, readable
    Out.insert(Out.end(), Frames.begin(), Frames.end());
    Out.resize(Out.size() + (F.SizeOfRawData - F.VirtualSize), 0);
    Rva = AlignUp(Rva + F.VirtualSize, Shipped.SectionAlignment);
    All.push_back(F);
  }
  for (size_t Index = Shipped.Sections.size(); Index + 1 < All.size(); Index++) {
    if (SectionName(Linked, Debug[Index - Shipped.Sections.size()]) == ".debug_abbrev") {
      PlainNames(Out, All[Index].PointerToRawData, All[Index].VirtualSize);
    }
  }

  // The symbol table, and after it the string table that names the debug
  // sections and the longer symbols, last as the linker places them.
  Write16(Out, File + 2, (uint16_t)All.size());
  Write32(Out, File + 8, (uint32_t)Out.size());
  Write32(Out, File + 12, (uint32_t)Symbols.size());
  static const char kFrameName[] = ".debug_frame";
  Bytes Names(Linked.Data.begin() + Strings, Linked.Data.begin() + Strings + StringsSize);
  Names.insert(Names.end(), kFrameName, kFrameName + sizeof kFrameName);
  for (const ImageSymbol &V : Symbols) {
    Bytes Record(18, 0);
    if (V.Name.size() <= 8) {
      std::memcpy(Record.data(), V.Name.data(), V.Name.size());
    } else {
      Write32(Record, 4, (uint32_t)Names.size()); // the name in the string table
      Names.insert(Names.end(), V.Name.begin(), V.Name.end());
      Names.push_back(0);
    }
    Write32(Record, 8, V.Offset);
    Write16(Record, 12, V.Section);
    Write16(Record, 14, V.Function ? 0x20 : 0); // a function, or not
    Record[16] = 2;                             // external
    Out.insert(Out.end(), Record.begin(), Record.end());
  }
  Write32(Names, 0, (uint32_t)Names.size());
  Out.insert(Out.end(), Names.begin(), Names.end());

  size_t Opt = File + 20;
  // No entry point, as a DLL without one says it: the board calls the
  // image's entry, nothing starts there. gdb ends every backtrace at the
  // function of its program's entry point (unless told "set backtrace
  // past-entry on"), so with the shipped entry a backtrace loaded with
  // "file" would end at ImageEntry instead of reaching the board's frame.
  // The DWARF still names the entry function at its address.
  Write32(Out, Opt + 16, 0);
  Write32(Out, Opt + 56, Rva);
  Write32(Out, Opt + 60, HeaderEnd);
  // The debug directory's entries also say where their records are in the
  // file; the headers grew, so they moved.
  const Directory &D = Shipped.Directories[kDirDebug];
  for (size_t Index = 0; Index < Shipped.Sections.size(); Index++) {
    const Section &S = Shipped.Sections[Index];
    if (D.Size == 0 || D.Rva < S.VirtualAddress || D.Rva >= S.VirtualAddress + S.SizeOfRawData) {
      continue;
    }
    for (uint32_t Entry = 0; Entry + 28 <= D.Size; Entry += 28) {
      size_t At = All[Index].PointerToRawData + (D.Rva + Entry - S.VirtualAddress);
      uint32_t Address = Read32(Out, At + 20);
      for (size_t Other = 0; Other < Shipped.Sections.size(); Other++) {
        const Section &T = Shipped.Sections[Other];
        if (Address >= T.VirtualAddress && Address < T.VirtualAddress + T.SizeOfRawData) {
          Write32(Out, At + 24, All[Other].PointerToRawData + (Address - T.VirtualAddress));
        }
      }
    }
  }
  return Out;
}

const char kUsage[] = "usage: debugtwin --base SHIPPED LINKED\n       debugtwin SHIPPED LINKED OUT MAP\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", VersionLine("debugtwin").c_str());
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs("Writes the debug twin OUT: the shipped image SHIPPED with the DWARF of LINKED (the same code linked "
               "with debug information) and the call frames worked out from the link map MAP. --base prints the "
               "address LINKED is to be linked at; --version prints the version.\nExit codes:\n  0  written (or printed)\n  1  a bad or "
               "unreadable input\n  2  a bad command line\n",
               stdout);
    return 0;
  }
  try {
    if (argc == 4 && std::strcmp(argv[1], "--base") == 0) {
      PeImage Shipped = ParsePe(ReadFile(argv[2]), argv[2]), Linked = ParsePe(ReadFile(argv[3]), argv[3]);
      uint64_t Base = Shipped.ImageBase - Shift(Shipped, Linked);
      if (Shipped.Magic == kPe32Magic) {
        Base &= 0xFFFFFFFFu;
      }
      std::printf("%s\n", Hex(Base).c_str());
      return 0;
    }
    if (argc != 5 || argv[1][0] == '-') {
      return Usage();
    }
    PeImage Shipped = ParsePe(ReadFile(argv[1]), argv[1]), Linked = ParsePe(ReadFile(argv[2]), argv[2]);
    Bytes Map = ReadFile(argv[4]);
    std::string MapText(Map.begin(), Map.end());
    Bytes Frames = frames::DebugFrame(Shipped, frames::FromLinkMap(MapText, Shipped));
    WriteFileAtomically(argv[3], MakeTwin(Shipped, Linked, Frames, ImageSymbols(MapText, Shipped)));
    return 0;
  } catch (const Failure &F) {
    std::fprintf(stderr, "debugtwin: %s\n", F.What.c_str());
    return 1;
  }
}
