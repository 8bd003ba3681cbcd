// The source lines and functions of an image, from the DWARF of its debug
// twin (build/debug/, cmake/DebugTwin.cmake): what the coverage report and the
// profile name the executed code by. Reads DWARF 4 as clang writes it: the
// line table (.debug_line) and the functions of .debug_info.
//
// The linker leaves the DWARF of the functions it dropped (unreferenced, or
// duplicates) in place with address 0; those lie below the image's code and
// are left out, so that no dropped function claims another's addresses.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

class DebugInfoError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct DebugInfo {
  // One row of the line table: the code in [Address, End) is of File's Line.
  struct Row {
    uint64_t Address, End;
    uint32_t File, Line;
  };
  // A function with code in the image. Functions the linker folded into one
  // body (identical code) share Low and High.
  struct Function {
    std::string Name;
    uint32_t File = 0, Line = 0; // where it is declared
    uint64_t Low = 0, High = 0;  // its code: [Low, High), as RVAs
  };

  std::vector<std::string> Files; // source files, as absolute paths
  std::vector<Row> Rows;          // sorted by Address
  std::vector<Function> Functions; // sorted by Low, then Name

  // Reads the twin at Path; throws DebugInfoError when it has no DWARF or the
  // DWARF is malformed.
  static DebugInfo Read(const std::string &Path);
  // The function whose code holds Rva (the first by name of folded ones), or null.
  const Function *FunctionAt(uint64_t Rva) const;
};

// The debug twin of an image file: debug/X.efi beside X.efi, and for a TE
// image the PE32 it was made from (debug/X.pe32 beside X.te).
std::string DebugTwinOf(const std::string &ImagePath);

} // namespace emu
