// Coverage of the images: which of their source lines and functions executed,
// and how often, as an lcov tracefile (what genhtml renders and CI systems
// read). Counts add up over every boot watched, so that a check of many boards
// shows what none of them reached.
//
// A line's count is how often the first instruction of its code executed (the
// most of its stretches, when the compiler split it); a function's count is
// how often its first instruction executed. Functions the linker folded into
// one body (identical code) share the body's counts.
#pragma once

#include "emu/Dwarf.h"
#include "emu/Execution.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace emu {

class Coverage : public ExecutionObserver {
public:
  void CallStarts(Which, const std::string &, unsigned) override {}
  void CallEnds(Which, unsigned) override {}
  void Executed(Which Image, uint64_t Rva, uint64_t) override { Counts[Image == Which::Pei ? 0 : 1][Rva]++; }

  // How often the instruction at Rva of the image executed.
  uint64_t CountAt(Which Image, uint64_t Rva) const;

  // The lcov tracefile of both images, named TestName, with the lines and
  // functions their debug information names (either may be null). Throws
  // DebugInfoError when a row or function names a file the information does
  // not list.
  std::string Lcov(const std::string &TestName, const DebugInfo *Pei, const DebugInfo *Dxe) const;

private:
  std::unordered_map<uint64_t, uint64_t> Counts[2];
};

} // namespace emu
