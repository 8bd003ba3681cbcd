// What watches the images execute: the coverage of their lines and the
// profile of their functions. A processor reports to its watcher every
// instruction it executes in its image and every call the board makes into
// the image; the watcher keeps what it needs. Nothing else of the runner
// changes when one watches.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

enum class Which { Pei, Dxe };

class ExecutionObserver {
public:
  virtual ~ExecutionObserver() = default;
  // The board calls Function of the image (What names it: "ImageEntry", a
  // notify function, a protocol member). Depth is 0 for a call from outside,
  // more for a call made while the image waits in a service.
  virtual void CallStarts(Which Image, const std::string &What, unsigned Depth) = 0;
  // That call returned, or the boot ended inside it (reset, halt, fault).
  virtual void CallEnds(Which Image, unsigned Depth) = 0;
  // The instruction at Rva of the image executes, with the stack pointer at StackPointer.
  virtual void Executed(Which Image, uint64_t Rva, uint64_t StackPointer) = 0;
};

} // namespace emu
