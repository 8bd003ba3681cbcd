// One instruction of an image as text ("out dx, al"), for the reports that
// name the instruction where something happened. The text comes from LLVM's
// disassembler, the one the toolchain that builds the images ships; it is
// loaded only when an instruction is to be shown, so that the other commands
// do not pay for it. Where it cannot be loaded the instruction shows as its
// bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardsim {

struct Instruction {
  std::string Bytes; // "E6 80"
  std::string Text;  // "out 0x80, al"; empty when the disassembler is missing or the bytes are no instruction
};

// The instruction at the start of Code (Size bytes), for a 64-bit processor
// or a 32-bit one.
Instruction Disassemble(const uint8_t *Code, size_t Size, uint64_t Address, bool X64);

} // namespace boardsim
