// The call frame information of a shipped image, worked out from its code.
//
// The images are built without unwind tables (they would cost bytes and, on
// x86-64, change the code), and without frame pointers, so a debugger cannot
// find a caller by itself. Every function of these images keeps its frame in
// the stack pointer alone: pushes, pops and constant adjustments of it. Going
// through each function's instructions along its branches gives, at every
// instruction, how far the stack pointer lies below the return address and
// where the pushed callee-saved registers are; that is written as DWARF
// `.debug_frame`, which gdb and lldb both read from the debug twin.
//
// An instruction that moves the stack pointer some other way, or two paths
// that reach an instruction with different frames, stop the build: the
// frames would be guesses.
#pragma once

#include "PeImage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace frames {

struct Function {
  uint32_t Rva;
  uint32_t Size;
  std::string Name; // for messages
};

// A public or static symbol of an lld-link map.
struct MapSymbol {
  unsigned Section; // numbered from 1, as the image's section table
  uint32_t Offset;  // within the section
  std::string Name; // as the compiler decorated it
};

std::vector<MapSymbol> LinkMapSymbols(const std::string &MapText);

// The functions of .text from an lld-link map: each public or static symbol
// of section 1 up to the next one (or the end of .text).
std::vector<Function> FromLinkMap(const std::string &MapText, const image::PeImage &Image);

// The `.debug_frame` contents for Functions of Image, with absolute
// addresses (ImageBase + RVA).
image::Bytes DebugFrame(const image::PeImage &Image, const std::vector<Function> &Functions);

} // namespace frames
