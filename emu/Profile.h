// The instruction profile of the images: how many instructions each function
// executed, by itself (exclusive) and with what it called (inclusive), how
// often it was called, and how many instructions each phase of the boot took.
// Virtual time is mostly the stalls the firmware must make; instructions are
// what the firmware computes, what a faster or slower processor changes.
//
// Calls are seen by the stack: an instruction at a function's first byte
// enters it (a jump there from a frame that keeps its stack pointer is a tail
// call and replaces that frame), and a frame ends when the stack pointer rises
// above the one it entered with. A function that calls itself counts once in
// the inclusive figures.
#pragma once

#include "emu/Dwarf.h"
#include "emu/Execution.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

class Profile : public ExecutionObserver {
public:
  // The functions of each image, from its debug twin (either may be null:
  // that image's code then counts as "(unknown)").
  Profile(const DebugInfo *Pei, const DebugInfo *Dxe);

  void CallStarts(Which Image, const std::string &What, unsigned Depth) override;
  void CallEnds(Which Image, unsigned Depth) override;
  void Executed(Which Image, uint64_t Rva, uint64_t StackPointer) override;

  struct Cost {
    std::string Image; // "PEI" or "DXE"
    std::string Function;
    uint64_t Calls = 0, Inclusive = 0, Exclusive = 0;
  };
  struct Figures {
    uint64_t Total = 0;
    std::vector<std::pair<std::string, uint64_t>> Phases; // in boot order, phases that ran
    std::vector<Cost> Functions; // by inclusive count, most first, then by image and name
  };
  // The figures since the last Take, and a fresh start.
  Figures Take();

  // The phase a call from the board starts: "PEI", "DXE start-up",
  // "late-init", "consumers" or "S3"; empty when What does not say (a nested
  // call of another kind stays in its caller's phase).
  static std::string PhaseOf(Which Image, const std::string &What, unsigned Depth);

  // The calls of Image open at its last instruction, outermost first, and
  // last the function of that instruction when code reached it without a
  // call: what the inclusive figures count that instruction for (each
  // function once). A timeline draws them as nested slices.
  struct OpenCall {
    int Function; // FunctionName names it
    uint64_t EntrySp; // the stack pointer it was entered with; kNoEntry when reached without a call
    bool operator==(const OpenCall &) const = default;
  };
  static constexpr uint64_t kNoEntry = ~0ull;
  void OpenCalls(Which Image, std::vector<OpenCall> &Out) const;
  std::string FunctionName(Which Image, int Function) const;

private:
  struct Frame {
    int Function;
    uint64_t EntrySp;
  };
  struct Side {
    const DebugInfo *Info = nullptr;
    std::vector<Frame> Stack;
    std::vector<uint64_t> Calls, Inclusive, Exclusive, Stamp; // per function; the last is "(unknown)"
    int Last = -1; // the function of the last instruction, to skip the search
  };
  int FunctionOf(Side &S, uint64_t Rva) const;
  Side Sides[2];
  std::vector<std::string> PhaseStack;
  std::map<std::string, uint64_t> PhaseCounts;
  std::vector<std::string> PhaseOrder;
  uint64_t Total = 0;
};

// The profile as text for the boot log, and as JSON for `--json`.
std::vector<std::string> ProfileLines(const Profile::Figures &F, size_t MostFunctions = 30);

} // namespace emu
