// Boots per second of the default board, both ways in one run: host-compiled
// firmware in-process, and the images that ship under the CPU emulator.
#include "emu/ImageFirmware.h"
#include "sim/Runner.h"

#include <benchmark/benchmark.h>

namespace {

const sim::BoardDescription &DefaultBoard() {
  static const sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json");
  return D;
}

void Boots(benchmark::State &State, const emu::ImageSet *Images) {
  for (auto _ : State) {
    sim::Runner R(DefaultBoard());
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
}

BENCHMARK(HostBoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBoots)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
