// Boots per second of the default board, both ways in one run: host-compiled
// firmware in-process, and the images that ship under the CPU emulator; the
// images again under the debugger stub (every instruction of the DXE
// processor passes it), without and with a breakpoint, and a boot of the
// busiest board under it, which is what one step back from its end costs.
#include "emu/EmulatorPatch.h"
#include "emu/GdbStub.h"
#include "emu/ImageFirmware.h"
#include "sim/Runner.h"

#include <benchmark/benchmark.h>

namespace {

const sim::BoardDescription &DefaultBoard() {
  static const sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json");
  return D;
}

// The board with the most events (docs/trace-format.md says how they are
// counted; docs_match_the_build checks which board that is).
const sim::BoardDescription &BusiestBoard() {
  static const sim::BoardDescription D =
      sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/limits-platform-steps.json");
  return D;
}

void Boots(benchmark::State &State, const emu::ImageSet *Images, const sim::BoardDescription &Board = DefaultBoard()) {
  for (auto _ : State) {
    sim::Runner R(Board);
    if (Images != nullptr) {
      R.Way = [Images](sim::Board &B) { return Images->WayFor(B); };
    }
    std::vector<sim::BootRecord> Boots = R.Run();
    if (Boots.empty() || Boots.back().How != sim::BootRecord::End::Completed) {
      State.SkipWithError("the default board did not complete its boot");
      return;
    }
  }
  State.SetItemsProcessed(State.iterations());
  State.SetLabel("items/s = boots/s");
}

void HostBoots(benchmark::State &State) { Boots(State, nullptr); }

void ImageBoots(benchmark::State &State) {
  emu::ImageOptions Options;
  Options.PeiImage = std::string(IMAGE_DIR) + "/BoardConfigPei.te";
  Options.DxeImage = std::string(IMAGE_DIR) + "/BoardConfigDxe.efi";
  static const emu::ImageSet Images(Options);
  Boots(State, &Images);
  // Whether the emulator's store path is repaired here: the figure depends
  // on it.
  State.SetLabel("items/s = boots/s; " + emu::EmulatorRepairLine());
}

emu::ImageOptions BuiltImages(emu::GuestObserver *Observer) {
  emu::ImageOptions Options;
  Options.PeiImage = std::string(IMAGE_DIR) + "/BoardConfigPei.te";
  Options.DxeImage = std::string(IMAGE_DIR) + "/BoardConfigDxe.efi";
  Options.Observer = Observer;
  return Options;
}

// Under the stub, continued with no breakpoint and no watchpoint.
void ImageBootsUnderDebugger(benchmark::State &State) {
  static std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(false);
  static const emu::ImageSet Images(BuiltImages(Stub.get()));
  Boots(State, &Images);
}

// Under the stub with a breakpoint that every boot hits (the entry of
// GetOnboardMacAddresses, from the linker map).
void ImageBootsWithABreakpoint(benchmark::State &State) {
  static std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(false);
  static const emu::ImageSet Images(BuiltImages(Stub.get()));
  uint64_t Rva = 0;
  if (!Images.DxeMap.Find("GetOnboardMacAddresses", Rva)) {
    State.SkipWithError("no GetOnboardMacAddresses in the driver's map");
    return;
  }
  Stub->Break(Images.Dxe.BaseFor(Images.Options.Layout.DxeImage) + Rva);
  Boots(State, &Images);
}

// A step back from the end of the busiest board's boot replays all of it
// under the stub: this is its cost.
void ReverseStepOnTheBusiestBoard(benchmark::State &State) {
  static std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(false);
  static const emu::ImageSet Images(BuiltImages(Stub.get()));
  Boots(State, &Images, BusiestBoard());
  State.SetLabel("items/s = reverse steps/s");
}

BENCHMARK(HostBoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBootsUnderDebugger)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBootsWithABreakpoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReverseStepOnTheBusiestBoard)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
