// Reading the line table and the functions out of a debug twin's DWARF.
#include "emu/Dwarf.h"

#include "PeImage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

namespace emu {

namespace {

namespace fs = std::filesystem;

// DWARF 4 constants as the standard numbers them.
enum : uint64_t {
  DW_TAG_subprogram = 0x2E,
  DW_AT_name = 0x03, DW_AT_stmt_list = 0x10, DW_AT_low_pc = 0x11, DW_AT_high_pc = 0x12, DW_AT_comp_dir = 0x1B,
  DW_AT_abstract_origin = 0x31, DW_AT_decl_file = 0x3A, DW_AT_decl_line = 0x3B,
  // The attribute by which an out-of-line definition names its declaration.
  AttributeDeclarationOf = 0x47,
  // ReadForm reads only the forms listed here and throws on any other. Each form's width comes
  // from this list; DW_FORM_addr alone takes the unit's address size.
  DW_FORM_addr = 0x01, DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04, DW_FORM_data2 = 0x05, DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07, DW_FORM_string = 0x08, DW_FORM_block = 0x09, DW_FORM_block1 = 0x0A, DW_FORM_data1 = 0x0B,
  DW_FORM_flag = 0x0C, DW_FORM_sdata = 0x0D, DW_FORM_strp = 0x0E, DW_FORM_udata = 0x0F, DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11, DW_FORM_ref2 = 0x12, DW_FORM_ref4 = 0x13, DW_FORM_ref8 = 0x14, DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16, DW_FORM_sec_offset = 0x17, DW_FORM_exprloc = 0x18, DW_FORM_flag_present = 0x19,
  DW_FORM_ref_sig8 = 0x20,
};

// A bounds-checked reader of one section's bytes.
struct Cursor {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;

  // Both conditions keep the arithmetic from wrapping: N > Size is checked first so that Size - N
  // cannot underflow, and At is compared with Size - N rather than adding At + N. Example: Size
  // 10, At 8, N 4 gives 8 > 6, which throws.
  void Need(size_t N) const {
    if (N > Size || At > Size - N) {
      throw DebugInfoError("DWARF runs past the end of its section");
    }
  }
  uint64_t Fixed(unsigned N) {
    Need(N);
    uint64_t V = 0;
    for (unsigned I = 0; I < N; I++) {
      V |= (uint64_t)Data[At + I] << (8 * I);
    }
    At += N;
    return V;
  }
  // Unsigned LEB128: each byte gives its low seven bits, least significant group first, and a
  // clear top bit ends the value. Groups past bit 63 are read but dropped, so a shift never
  // reaches 64. Example: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
  uint64_t Uleb() {
    uint64_t V = 0;
    for (unsigned Shift = 0;; Shift += 7) {
      uint8_t B = (uint8_t)Fixed(1);
      if (Shift < 64) {
        V |= (uint64_t)(B & 0x7F) << Shift;
      }
      if (!(B & 0x80)) {
        return V;
      }
    }
  }
  // Signed LEB128: as in Uleb, but when the last byte has bit 6 set, every bit from Shift up is
  // filled with ones. Example: the single byte 0x7F leaves Shift at 7 and gives 0x7F | -128 = -1.
  int64_t Sleb() {
    int64_t V = 0;
    unsigned Shift = 0;
    uint8_t B;
    do {
      B = (uint8_t)Fixed(1);
      if (Shift < 64) {
        V |= (int64_t)(B & 0x7F) << Shift;
      }
      Shift += 7;
    } while (B & 0x80);
    if (Shift < 64 && (B & 0x40)) {
      V |= -((int64_t)1 << Shift);
    }
    return V;
  }
  // Need(1) makes Size - At at least 1, so memchr searches a non-empty range. The cursor moves
  // past the terminating zero, which the returned string leaves out.
  std::string Text() {
    Need(1);
    const void *End = std::memchr(Data + At, 0, Size - At);
    if (End == nullptr) {
      throw DebugInfoError("a DWARF string has no end");
    }
    std::string S((const char *)Data + At, (const char *)End);
    At += S.size() + 1;
    return S;
  }
  void Skip(uint64_t N) {
    Need(N);
    At += N;
  }
};

// Maps each section name to its bytes. Get hands out a fresh cursor at offset 0 and throws when
// the section is absent.
struct Sections {
  std::map<std::string, std::pair<const uint8_t *, size_t>> ByName;
  Cursor Get(const std::string &Name) const {
    auto It = ByName.find(Name);
    if (It == ByName.end()) {
      throw DebugInfoError("no " + Name + " section");
    }
    return {It->second.first, It->second.second};
  }
};

// The string at Offset in .debug_str. The Skip there throws when Offset lies beyond the section.
std::string StringAt(const Sections &S, uint64_t Offset) {
  Cursor C = S.Get(".debug_str");
  C.Skip(Offset);
  return C.Text();
}

// One attribute value: a number (addresses, constants, references, offsets)
// or a string.
struct Value {
  uint64_t Number = 0;
  std::string Text;
  bool IsText = false;
};

// Leaves the cursor just past the value. Block and exprloc forms are skipped and yield Number 0
// with no text. Reference forms come back raw: the caller decides whether they are unit-relative
// or section-relative.
Value ReadForm(Cursor &C, uint64_t Form, unsigned AddressSize, const Sections &S) {
  Value V;
  switch (Form) {
  case DW_FORM_addr: V.Number = C.Fixed(AddressSize); break;
  case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: V.Number = C.Fixed(1); break;
  case DW_FORM_data2: case DW_FORM_ref2: V.Number = C.Fixed(2); break;
  case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_ref_addr: case DW_FORM_sec_offset: V.Number = C.Fixed(4); break;
  case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: V.Number = C.Fixed(8); break;
  case DW_FORM_sdata: V.Number = (uint64_t)C.Sleb(); break;
  case DW_FORM_udata: case DW_FORM_ref_udata: V.Number = C.Uleb(); break;
  case DW_FORM_string: V.Text = C.Text(); V.IsText = true; break;
  case DW_FORM_strp: V.Text = StringAt(S, C.Fixed(4)); V.IsText = true; break;
  case DW_FORM_flag_present: V.Number = 1; break;
  case DW_FORM_block1: C.Skip(C.Fixed(1)); break;
  case DW_FORM_block2: C.Skip(C.Fixed(2)); break;
  case DW_FORM_block4: C.Skip(C.Fixed(4)); break;
  case DW_FORM_block: case DW_FORM_exprloc: C.Skip(C.Uleb()); break;
  // An indirect form names the real form in a ULEB. One that names indirect again is refused, so
  // the recursion goes only one level deep.
  case DW_FORM_indirect: {
    uint64_t Actual = C.Uleb();
    if (Actual == DW_FORM_indirect) {
      throw DebugInfoError("a DWARF form names itself as indirect");
    }
    return ReadForm(C, Actual, AddressSize, S);
  }
  default: throw DebugInfoError("DWARF form " + std::to_string(Form) + " is not one this reader knows");
  }
  return V;
}

struct Abbrev {
  uint64_t Tag = 0;
  bool Children = false;
  std::vector<std::pair<uint64_t, uint64_t>> Attributes; // (attribute, form)
};

// Reads entries from Offset until an abbreviation code of 0. Each entry's attribute list ends with
// a (0, 0) pair.
std::map<uint64_t, Abbrev> ReadAbbrevs(const Sections &S, uint64_t Offset) {
  Cursor C = S.Get(".debug_abbrev");
  C.Skip(Offset);
  std::map<uint64_t, Abbrev> Table;
  while (uint64_t Code = C.Uleb()) {
    Abbrev &A = Table[Code];
    A.Tag = C.Uleb();
    A.Children = C.Fixed(1) != 0;
    for (;;) {
      uint64_t Attribute = C.Uleb(), Form = C.Uleb();
      if (Attribute == 0 && Form == 0) {
        break;
      }
      A.Attributes.push_back({Attribute, Form});
    }
  }
  return Table;
}

// The builder's state: files by path, so that each file gets one index.
struct Builder {
  DebugInfo Info;
  std::map<std::string, uint32_t> FileIndex;
  uint64_t CodeStart = 0, CodeEnd = 0; // where the image's code lies (RVAs)
  uint64_t ImageBase = 0;

  // The path's index, made on first sight. A path seen before returns its earlier index, so all
  // units that share a source share one entry in Info.Files.
  uint32_t File(const std::string &Path) {
    auto [It, New] = FileIndex.emplace(Path, (uint32_t)Info.Files.size());
    if (New) {
      Info.Files.push_back(Path);
    }
    return It->second;
  }
  // A half-open range of RVAs: CodeEnd itself lies outside the code.
  bool InCode(uint64_t Rva) const { return Rva >= CodeStart && Rva < CodeEnd; }
};

// The line program at Offset: its rows go into the table (code of dropped
// functions left out); returns the program's files as global indices.
std::vector<uint32_t> ReadLines(Builder &B, const Sections &S, uint64_t Offset, const std::string &CompDir) {
  Cursor C = S.Get(".debug_line");
  C.Skip(Offset);
  // End is measured from just after this 32-bit length field. Need checks that the whole program
  // lies within the section.
  uint64_t Length = C.Fixed(4);
  C.Need(Length);
  size_t End = C.At + Length;
  unsigned Version = (unsigned)C.Fixed(2);
  if (Version < 2 || Version > 4) {
    throw DebugInfoError("line table version " + std::to_string(Version) + " is not one this reader knows");
  }
  uint64_t HeaderLength = C.Fixed(4);
  size_t Program = C.At + HeaderLength;
  unsigned MinLength = (unsigned)C.Fixed(1);
  if (Version >= 4) {
    C.Fixed(1); // maximum operations per instruction: 1 on x86
  }
  bool DefaultStmt = C.Fixed(1) != 0;
  (void)DefaultStmt;
  int LineBase = (int8_t)C.Fixed(1);
  unsigned LineRange = (unsigned)C.Fixed(1), OpcodeBase = (unsigned)C.Fixed(1);
  if (LineRange == 0) {
    throw DebugInfoError("line table with a line range of 0");
  }
  // Element 0 is unused. The default case reads the operand counts stored here to skip standard
  // opcodes it does not know.
  std::vector<unsigned> OperandCounts(OpcodeBase, 0);
  for (unsigned I = 1; I < OpcodeBase; I++) {
    OperandCounts[I] = (unsigned)C.Fixed(1);
  }
  // Directory index 0 stands for the compilation directory; the header's entries follow from 1.
  std::vector<std::string> Dirs{CompDir};
  for (std::string D = C.Text(); !D.empty(); D = C.Text()) {
    Dirs.push_back(D);
  }
  std::vector<uint32_t> Files{0}; // DWARF 4 numbers files from 1
  // A relative name is joined to its directory. A relative directory is first joined to CompDir,
  // and an out-of-range directory index falls back to CompDir. Example: CompDir /b, directory
  // "src", name "a.c" gives /b/src/a.c.
  auto AddFile = [&](const std::string &Name, uint64_t Dir) {
    fs::path P(Name);
    if (P.is_relative()) {
      fs::path D(Dir < Dirs.size() ? Dirs[Dir] : CompDir);
      P = (D.is_relative() ? fs::path(CompDir) / D : D) / P;
    }
    Files.push_back(B.File(P.lexically_normal().string()));
  };
  for (std::string Name = C.Text(); !Name.empty(); Name = C.Text()) {
    uint64_t Dir = C.Uleb();
    C.Uleb(); // modification time
    C.Uleb(); // length
    AddFile(Name, Dir);
  }
  C.At = Program;

  // The state machine; a sequence's rows are kept when it starts in the code.
  uint64_t Address = 0;
  uint64_t FileNo = 1, Line = 1;
  std::vector<DebugInfo::Row> Sequence;
  // Ends the previous row at the current address, then opens a row there. Each row therefore
  // covers from its own address up to the next row's.
  auto Emit = [&] {
    if (!Sequence.empty()) {
      Sequence.back().End = Address;
    }
    // DWARF 4 numbers files from 1; a row that names file 0 or one the
    // header does not list belongs to no known source.
    if (FileNo == 0 || FileNo >= Files.size()) {
      throw DebugInfoError("a line-table row names file " + std::to_string(FileNo) + ", but the table lists " +
                           std::to_string(Files.size() - 1) + " (numbered from 1)");
    }
    Sequence.push_back({Address, Address, Files[FileNo], (uint32_t)Line});
  };
  auto EndSequence = [&] {
    Emit();
    Sequence.pop_back(); // the end row covers nothing
    if (!Sequence.empty() && B.InCode(Sequence.front().Address - B.ImageBase)) {
      for (DebugInfo::Row R : Sequence) {
        R.Address -= B.ImageBase;
        R.End -= B.ImageBase;
        if (R.Line != 0 && R.End > R.Address) {
          B.Info.Rows.push_back(R);
        }
      }
    }
    Sequence.clear();
    Address = 0;
    FileNo = 1;
    Line = 1;
  };
  while (C.At < End) {
    unsigned Op = (unsigned)C.Fixed(1);
    // A special opcode moves both address and line and then emits a row. Example: OpcodeBase 13,
    // LineBase -5, LineRange 14 and opcode 75 give Adjusted 62, so the address grows by 4 *
    // MinLength and the line by -5 + 6 = 1.
    if (Op >= OpcodeBase) {
      unsigned Adjusted = Op - OpcodeBase;
      Address += (uint64_t)(Adjusted / LineRange) * MinLength;
      Line += LineBase + (int)(Adjusted % LineRange);
      Emit();
      continue;
    }
    switch (Op) {
    case 0: { // extended
      // Size counts the sub-opcode and its operands. Next lets a sub-opcode this reader ignores be
      // skipped whole.
      uint64_t Size = C.Uleb();
      if (Size == 0) {
        break;
      }
      size_t Next = C.At + Size;
      unsigned Sub = (unsigned)C.Fixed(1);
      if (Sub == 1) {
        EndSequence();
      } else if (Sub == 2) {
        // The operand is Size - 1 bytes wide, capped at 8 bytes.
        Address = C.Fixed((unsigned)std::min<uint64_t>(Size - 1, 8));
      } else if (Sub == 3) {
        std::string Name = C.Text();
        uint64_t Dir = C.Uleb();
        AddFile(Name, Dir);
      }
      C.At = Next;
      break;
    }
    case 1: Emit(); break;                                    // copy
    case 2: Address += C.Uleb() * MinLength; break;           // advance_pc
    case 3: Line += C.Sleb(); break;                          // advance_line
    case 4: FileNo = C.Uleb(); break;                         // set_file
    case 5: C.Uleb(); break;                                  // set_column
    case 6: case 7: case 10: case 11: break;                  // flags that do not move
    // Advances the address as special opcode 255 would, without emitting a row or changing the
    // line.
    case 8: Address += (uint64_t)((255 - OpcodeBase) / LineRange) * MinLength; break; // const_add_pc
    case 9: Address += C.Fixed(2); break;                     // fixed_advance_pc
    case 12: C.Uleb(); break;                                 // set_isa
    default:
      for (unsigned I = 0; I < OperandCounts[Op]; I++) {
        C.Uleb();
      }
    }
  }
  return Files;
}

// What a DIE says that matters here.
struct Die {
  std::string Name;
  uint64_t Low = 0, High = 0;
  // When high_pc has a form other than addr, it is a length from low_pc rather than an address.
  bool HasLow = false, HighIsOffset = false;
  uint64_t DeclFile = 0, DeclLine = 0;
  uint64_t Origin = 0; // the DIE it defines or is an instance of, as a .debug_info offset
  bool Subprogram = false;
};

// For each compilation unit: read the header and its abbreviations, collect subprograms and the
// entries with a low_pc keyed by offset, then read the unit's line table. That table's file list
// resolves the functions' declaration files.
void ReadUnits(Builder &B, const Sections &S) {
  Cursor Info = S.Get(".debug_info");
  while (Info.At < Info.Size) {
    size_t UnitStart = Info.At;
    uint64_t Length = Info.Fixed(4);
    // Lengths from 0xFFFFFFF0 up are the 64-bit escape and reserved values.
    if (Length >= 0xFFFFFFF0) {
      throw DebugInfoError("64-bit DWARF is not one this reader knows");
    }
    Info.Need(Length);
    size_t UnitEnd = Info.At + Length;
    unsigned Version = (unsigned)Info.Fixed(2);
    if (Version < 2 || Version > 4) {
      throw DebugInfoError("DWARF version " + std::to_string(Version) + " is not one this reader knows");
    }
    std::map<uint64_t, Abbrev> Abbrevs = ReadAbbrevs(S, Info.Fixed(4));
    unsigned AddressSize = (unsigned)Info.Fixed(1);

    std::map<uint64_t, Die> Dies; // by .debug_info offset
    std::string CompDir;
    uint64_t StmtList = UINT64_MAX;
    bool First = true;
    while (Info.At < UnitEnd) {
      uint64_t Offset = Info.At;
      // A code of 0 ends a list of children. The tree's shape is not needed, so it is simply
      // passed over.
      uint64_t Code = Info.Uleb();
      if (Code == 0) {
        continue;
      }
      auto It = Abbrevs.find(Code);
      if (It == Abbrevs.end()) {
        throw DebugInfoError("a DWARF entry names an abbreviation that does not exist");
      }
      Die D;
      D.Subprogram = It->second.Tag == DW_TAG_subprogram;
      for (auto [Attribute, Form] : It->second.Attributes) {
        Value V = ReadForm(Info, Form, AddressSize, S);
        switch (Attribute) {
        case DW_AT_name: D.Name = V.Text; break;
        case DW_AT_low_pc: D.Low = V.Number; D.HasLow = true; break;
        case DW_AT_high_pc: D.High = V.Number; D.HighIsOffset = Form != DW_FORM_addr; break;
        case DW_AT_decl_file: D.DeclFile = V.Number; break;
        case DW_AT_decl_line: D.DeclLine = V.Number; break;
        case AttributeDeclarationOf: case DW_AT_abstract_origin:
          // ref_addr holds an offset into .debug_info. The other reference forms are relative to
          // the unit's start, so the two become comparable keys into Dies.
          D.Origin = Form == DW_FORM_ref_addr ? V.Number : UnitStart + V.Number;
          break;
        case DW_AT_comp_dir: CompDir = V.Text; break;
        case DW_AT_stmt_list: StmtList = V.Number; break;
        }
      }
      // The first entry is the unit itself. Its comp_dir and stmt_list have been taken above, and
      // it is not kept as a function.
      if (First) {
        First = false;
        continue; // the unit itself
      }
      if (D.Subprogram || D.HasLow) {
        Dies[Offset] = D;
      }
    }
    // Moves to the end the length gives, even if the last entry ended earlier.
    Info.At = UnitEnd;

    std::vector<uint32_t> Files;
    if (StmtList != UINT64_MAX) {
      Files = ReadLines(B, S, StmtList, CompDir);
    }
    for (auto &[Offset, D] : Dies) {
      if (!D.Subprogram || !D.HasLow) {
        continue;
      }
      // An address below ImageBase wraps to a very large RVA, which InCode then rejects.
      uint64_t Low = D.Low - B.ImageBase, High = (D.HighIsOffset ? D.Low + D.High : D.High) - B.ImageBase;
      if (!B.InCode(Low) || High <= Low) {
        continue; // dropped by the linker
      }
      // The name and the declaration come from the declaration this
      // definition completes (a member function, an inlined original).
      const Die *Named = &D;
      // Follows Origin at most four hops while the name or the declaration line is still missing.
      // Only entries of this unit kept in Dies can be reached, so a chain leading outside them
      // stops there.
      for (int Hops = 0; Hops < 4 && (Named->Name.empty() || Named->DeclLine == 0) && Named->Origin != 0; Hops++) {
        auto Next = Dies.find(Named->Origin);
        if (Next == Dies.end()) {
          break;
        }
        Named = &Next->second;
      }
      std::string Name = D.Name.empty() ? Named->Name : D.Name;
      // File and line are taken together from the same entry, so one entry's file is never paired
      // with another's line.
      uint64_t DeclFile = D.DeclLine != 0 ? D.DeclFile : Named->DeclFile;
      uint64_t DeclLine = D.DeclLine != 0 ? D.DeclLine : Named->DeclLine;
      // File 0 and numbers beyond the unit's file list name no source, so the function is left
      // out.
      if (Name.empty() || DeclFile >= Files.size() || DeclFile == 0) {
        continue;
      }
      B.Info.Functions.push_back({Name, Files[DeclFile], (uint32_t)DeclLine, Low, High});
    }
  }
}

} // namespace

DebugInfo DebugInfo::Read(const std::string &Path) {
  image::PeImage P;
  try {
    P = image::ParsePe(image::ReadFile(Path), Path);
  } catch (const image::Failure &F) {
    throw DebugInfoError(F.What);
  }
  Builder B;
  B.ImageBase = P.ImageBase;
  Sections S;
  for (const image::Section &Sec : P.Sections) {
    std::string Name = image::SectionName(P, Sec);
    if (Name == ".text") {
      B.CodeStart = Sec.VirtualAddress;
      B.CodeEnd = Sec.VirtualAddress + Sec.VirtualSize;
    }
    // The bytes kept are the smaller of the raw and the virtual size. This leaves out both the
    // file padding past VirtualSize and the zero fill that lies beyond the raw data.
    S.ByName[Name] = {P.Data.data() + Sec.PointerToRawData, std::min(Sec.SizeOfRawData, Sec.VirtualSize)};
  }
  // CodeEnd stays 0 when no section is named .text or when that section has no size.
  if (B.CodeEnd == 0) {
    throw DebugInfoError(Path + " has no .text section");
  }
  try {
    ReadUnits(B, S);
  } catch (const DebugInfoError &E) {
    throw DebugInfoError(Path + ": " + E.what());
  }
  DebugInfo Info = std::move(B.Info);
  // Rows are sorted by address, with file and line breaking ties. Functions are sorted by start
  // and then name, which is the order FunctionAt's searches rely on.
  std::sort(Info.Rows.begin(), Info.Rows.end(),
            [](const Row &A, const Row &B) { return std::tie(A.Address, A.File, A.Line) < std::tie(B.Address, B.File, B.Line); });
  std::sort(Info.Functions.begin(), Info.Functions.end(), [](const Function &A, const Function &B) {
    return std::tie(A.Low, A.Name, A.File, A.Line) < std::tie(B.Low, B.Name, B.File, B.Line);
  });
  return Info;
}

// upper_bound finds the first function starting above Rva, so the one before it has the greatest
// start at or below Rva. lower_bound then steps back to the first entry with that start, the first
// by name. Example: "b" and "a" folded at 0x1000 to 0x1040 give "a" for Rva 0x1010, and null for
// 0x1040.
const DebugInfo::Function *DebugInfo::FunctionAt(uint64_t Rva) const {
  // Functions do not overlap: the nearest start at or below Rva is the only
  // candidate. Folded functions share a start; the first by name stands for them.
  auto It = std::upper_bound(Functions.begin(), Functions.end(), Rva,
                             [](uint64_t A, const Function &F) { return A < F.Low; });
  if (It == Functions.begin()) {
    return nullptr;
  }
  uint64_t Low = std::prev(It)->Low;
  It = std::lower_bound(Functions.begin(), It, Low, [](const Function &F, uint64_t A) { return F.Low < A; });
  return Rva < It->High ? &*It : nullptr;
}

// The twin lies in a debug directory beside the image. A .te name becomes .pe32 and any other name
// is kept: /fw/Dxe.te gives /fw/debug/Dxe.pe32, and /fw/Pei.efi gives /fw/debug/Pei.efi.
std::string DebugTwinOf(const std::string &ImagePath) {
  fs::path P(ImagePath);
  fs::path Name = P.filename();
  if (Name.extension() == ".te") {
    Name.replace_extension(".pe32");
  }
  return (P.parent_path() / "debug" / Name).string();
}

} // namespace emu
