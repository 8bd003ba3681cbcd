// The image way of running the firmware: BoardConfigPei.te and
// BoardConfigDxe.efi, the files that ship, executed by the CPU emulator on
// the virtual board. A run reads and checks the two files once (ImageSet);
// every boot gets fresh copies laid out in guest memory, its own processors
// and its own service tables (the FirmwareWay of its board).
#pragma once

#include "emu/Execution.h"
#include "emu/Image.h"
#include "emu/LinkMap.h"
#include "sim/Board.h"
#include "sim/Firmware.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace emu {

class GuestObserver;

// Where the images and their stacks lie in guest memory.
struct ImageLayout {
  // The TE image runs in place from flash, just below 4 GiB.
  uint64_t PeiImage = sim::kFlashBase;
  uint64_t PeiStack = 0x00800000; // 64 KiB, like the PEI core's temporary memory
  uint64_t PeiServices = 0x00700000;
  uint64_t DxeImage = 0x01000000;
  uint64_t DxeStack = 0x00C00000;
  uint64_t DxeServices = 0x00A00000;

  // The DXE image, its stack and its services above 4 GiB (the board's DXE
  // pool goes there too when the board is told so; see Runner).
  static ImageLayout DxeAbove4G();
};

struct ImageOptions {
  std::string PeiImage; // BoardConfigPei.te
  std::string DxeImage; // BoardConfigDxe.efi
  ImageLayout Layout;
  // A debugger that watches one processor (the GDB stub), or none.
  GuestObserver *Observer = nullptr;
  bool ObservePei = false; // the PEI processor rather than the DXE one
  // Hears every instruction and call of both images (emu/Execution.h); it
  // must outlive the set.
  ExecutionObserver *Watcher = nullptr;
};

// An image file that cannot be run: Path names it, what() says why.
class BadImage : public std::runtime_error {
public:
  BadImage(std::string File, const std::string &What) : std::runtime_error(What), Path(std::move(File)) {}
  std::string Path;
};

// The images next to the running program (the build directory).
ImageOptions DefaultImageOptions();

class ImageSet {
public:
  // Reads and checks both files; throws BadImage.
  explicit ImageSet(ImageOptions Options);
  ~ImageSet();

  // The firmware way of one board; the set must outlive the board. The
  // boards of a set boot one after the other: each boot takes over the
  // set's processors.
  std::shared_ptr<sim::FirmwareWay> WayFor(sim::Board &B) const;
  // The function of either image at a guest code address ("Function+0x12"),
  // from its linker map; empty when no image holds the address or its map
  // does not name it.
  std::string Describe(uint64_t Guest) const;

  const ImageOptions Options;
  Image Pei;
  Image Dxe;
  LinkMap PeiMap;
  LinkMap DxeMap;

  // A processor with its image, stack and service tables in guest memory,
  // kept from boot to boot so that the code it translated stays translated.
  struct Machine;
  Machine &MachineFor(bool Pei) const;

private:
  mutable std::unique_ptr<Machine> Machines[2];
};

} // namespace emu
