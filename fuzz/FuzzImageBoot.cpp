// The shipped DXE driver with some of its bytes changed, booted on the
// default board under the image runner. Whatever the changed bytes make the
// image do (jump anywhere, call services with any arguments, write anywhere,
// loop), the boot ends in one of the ways a boot ends and the host is
// untouched. Input: two bytes of offset into the image, then the bytes to
// write there.
#include "emu/ImageFirmware.h"
#include "fuzz/FuzzData.h"
#include "sim/Runner.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

const std::vector<uint8_t> &Driver() {
  static const std::vector<uint8_t> Bytes = ReadFile(fuzz::DataFile(IMAGE_DIR, "images", "BoardConfigDxe.efi"));
  return Bytes;
}

// The changed image is written to a file of this process, which the runner
// loads like any image file; it goes when the process ends.
struct ChangedImageFile {
  std::string Path = "/tmp/FuzzImageBoot-" + std::to_string(getpid()) + ".efi";
  ~ChangedImageFile() { std::remove(Path.c_str()); }
};

const std::string &ChangedImagePath() {
  static const ChangedImageFile File;
  return File.Path;
}

const sim::BoardDescription &Board() {
  static const sim::BoardDescription D =
      sim::LoadBoardDescription(fuzz::DataFile(BOARDS_DIR, "boards", "default.json"));
  return D;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3 || Driver().empty()) {
    return 0;
  }
  std::vector<uint8_t> Image = Driver();
  size_t At = (Data[0] | Data[1] << 8) % Image.size();
  for (size_t Index = 2; Index < Size && At < Image.size(); Index++) {
    Image[At++] = Data[Index];
  }
  const std::string &Path = ChangedImagePath();
  std::ofstream(Path, std::ios::binary | std::ios::trunc).write((const char *)Image.data(), (std::streamsize)Image.size());

  emu::ImageOptions Options;
  Options.PeiImage = fuzz::DataFile(IMAGE_DIR, "images", "BoardConfigPei.te");
  Options.DxeImage = Path;
  try {
    emu::ImageSet Images(Options);
    sim::Runner R(Board());
    R.Way = [&Images](sim::Board &B) { return Images.WayFor(B); };
    std::vector<sim::BootRecord> Boots = R.Run();
    if (Boots.empty()) {
      __builtin_trap();
    }
  } catch (const emu::BadImage &) {
  }
  return 0;
}
