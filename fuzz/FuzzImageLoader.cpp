// Any bytes given to the image runner's loader, as the PEI module (IA-32)
// and as the DXE driver (x86-64): it either refuses them with an ImageError
// or lays the image out, relocated, within the memory it said it needs.
#include "emu/Image.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  for (uint16_t Machine : {emu::kMachineI386, emu::kMachineAmd64}) {
    try {
      emu::Image I = emu::Image::Parse(std::vector<uint8_t>(Data, Data + Size), Machine);
      std::vector<uint8_t> Memory(I.MemorySize() + 0x1000);
      I.LayOut(Memory.data() + (0x1000 - 0x20), 0xFFF00000 - 0x20);
    } catch (const emu::ImageError &) {
    }
  }
  return 0;
}
