// Any bytes given to pe2te's and mkfv's readers: a firmware file placed in a
// volume (with its TE images rebased), a TE image rebased, a PE32 image made
// into a driver file, or dependency-expression text. Each either succeeds or
// gives a Failure; none may crash, hang or read out of bounds. The first byte
// chooses the reader, the rest is its input.
#include "Depex.h"
#include "Ffs.h"
#include "Volume.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const image::Bytes Input(Data + 1, Data + Size);
  try {
    switch (Data[0] % 4) {
    case 0: {
      std::vector<std::pair<std::string, mkfv::FfsFile>> Files;
      Files.emplace_back("input", mkfv::ParseFile(Input, "input"));
      std::vector<mkfv::PlacedFile> Placed;
      mkfv::BuildVolume({0xFFF00000, 0x4000, 0x1000}, Files, Placed);
      break;
    }
    case 1: {
      image::Bytes Te = Input;
      mkfv::RebaseTe(Te, 0xFFF00100, "input");
      break;
    }
    case 2: {
      mkfv::ModuleFileInput In;
      In.Type = mkfv::kFileTypeDriver;
      In.UiName = "Fuzz";
      In.Version = "1";
      In.Image = Input;
      In.ImagePath = "input";
      mkfv::BuildModuleFile(In);
      break;
    }
    case 3:
      mkfv::CompileDepex(std::string(Input.begin(), Input.end()), mkfv::DepexPhase::Dxe);
      break;
    }
  } catch (const image::Failure &) {
  }
  return 0;
}
