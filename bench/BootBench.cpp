// Boots per second of the default board, both ways in one run: host-compiled
// firmware in-process, and the images that ship under the CPU emulator; the
// images again under the debugger stub (every instruction of the DXE
// processor passes it), without and with a breakpoint, and a boot of the
// busiest board under it, which is what one step back from its end costs
// without checkpoints. Then going back through checkpoints at the end of
// boots of very different lengths: a step back, and reverse-continue to a
// breakpoint near the end, with the memory the checkpoints hold.
#include "emu/EmulatorPatch.h"
#include "emu/GdbStub.h"
#include "emu/ImageFirmware.h"
#include "sim/Runner.h"
#include "support/GdbClient.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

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

// Under the stub with a watch that no boot touches, on the bottom of the
// DXE stack: on writes (only the stores to its page pay) and on reads
// (every access pays).
struct Watching {
  std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(false);
  std::unique_ptr<emu::ImageSet> Images;
  explicit Watching(bool Writes) {
    Stub->AddWatch(emu::ImageLayout{}.DxeStack, 8, Writes);
    Images = std::make_unique<emu::ImageSet>(BuiltImages(Stub.get()));
  }
};

void ImageBootsWithAWatch(benchmark::State &State) {
  static const Watching OnWrites(true), OnReads(false);
  bool Writes = State.range(0) != 0;
  Boots(State, (Writes ? OnWrites : OnReads).Images.get());
  State.SetLabel(Writes ? "a watch on writes" : "a watch on reads");
}

// A step back from the end of the busiest board's boot replays all of it
// under the stub: this is its cost.
void ReverseStepOnTheBusiestBoard(benchmark::State &State) {
  static std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(false);
  static const emu::ImageSet Images(BuiltImages(Stub.get()));
  Boots(State, &Images, BusiestBoard());
  State.SetLabel("items/s = reverse steps/s");
}

// ---- Going back through checkpoints ----------------------------------------------

// The DXE processor of a boot under a stub, stopped where the driver's
// entry returns into the board: the end of the driver's work. The boot runs
// on a thread of its own; the benchmark is the client.
struct StoppedAtTheEnd {
  std::shared_ptr<emu::GdbStub> Stub = std::make_shared<emu::GdbStub>(emu::GdbOptions{});
  std::thread Boot;
  std::unique_ptr<GdbClient> C;
  uint64_t Instructions = 0;

  StoppedAtTheEnd(const std::string &BoardJson, const std::string &DxeImage) {
    Boot = std::thread([this, BoardJson, DxeImage] {
      emu::ImageOptions Options = BuiltImages(Stub.get());
      Options.DxeImage = std::string(IMAGE_DIR) + "/" + DxeImage;
      emu::ImageSet Images(Options);
      Stub->UseImages(Images);
      // The default board, a board as JSON text, or a board of boards/ by name.
      sim::BoardDescription D = BoardJson.empty()      ? DefaultBoard()
                                : BoardJson[0] == '{' ? sim::ParseBoardDescription("board.json", BoardJson)
                                                      : sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/" + BoardJson);
      std::shared_ptr<sim::Runner> R;
      Stub->Run(
          [&] {
            R = std::make_shared<sim::Runner>(D);
            R->Way = [&Images](sim::Board &B) { return Images.WayFor(B); };
            return R->Run();
          },
          "board");
    });
    C = std::make_unique<GdbClient>(Stub->Port());
    C->Ask("QStartNoAckMode", true);
    C->Ask("Z0,a00000,1");
    C->Ask("c");
    Instructions = Stub->StoppedAt();
  }
  ~StoppedAtTheEnd() {
    C->Ask("D");
    C.reset();
    Boot.join();
  }
  void Report(benchmark::State &State) const {
    State.counters["instructions"] = (double)Instructions;
    State.counters["checkpoints"] = (double)Stub->Checkpoints().Count();
    State.counters["checkpoint_MiB"] = (double)Stub->Checkpoints().Bytes() / (1 << 20);
    State.counters["replays"] = (double)Stub->Replays();
  }
};

struct EndOfBoot {
  const char *Board; // JSON, a board of boards/, or empty for the default board
  const char *Image;
};
// The default board (the first return into the board: a replay, too short
// for a checkpoint); the fixture's polling loop of 8,333 polls; boards whose
// driver waits for a serial port that never gets ready, reading the UART's
// line status in every round of each wait and calling services between the
// waits (the legacy UART, and the line status that never shows ready); and
// the fixture's polling loops of 1,000,000 and three times 1,000,000 polls.
const EndOfBoot kEnds[] = {{"", "BoardConfigDxe.efi"},
                           {R"({"tokens":{"1000":54}})", "MisbehavingDxe.efi"},
                           {"limits-legacy-serial-timeout.json", "BoardConfigDxe.efi"},
                           {"limits-serial-line-status-never.json", "BoardConfigDxe.efi"},
                           {R"({"tokens":{"1000":47}})", "MisbehavingDxe.efi"},
                           {R"({"tokens":{"1000":51}})", "MisbehavingDxe.efi"}};
constexpr int kLastEnd = sizeof kEnds / sizeof kEnds[0] - 1;

// One step back from the end (and, untimed, the step forward again).
void ReverseStepAtTheEnd(benchmark::State &State) {
  const EndOfBoot &E = kEnds[State.range(0)];
  StoppedAtTheEnd S(E.Board, E.Image);
  S.C->Ask("bs"); // the first step back after the return into the board
  S.C->Ask("s");
  for (auto _ : State) {
    benchmark::DoNotOptimize(S.C->Ask("bs"));
    State.PauseTiming();
    S.C->Ask("s");
    State.ResumeTiming();
  }
  S.Report(State);
}

// Back to a breakpoint ten instructions before the end (and, untimed, on to
// the end again).
void ReverseContinueNearTheEnd(benchmark::State &State) {
  const EndOfBoot &E = kEnds[State.range(0)];
  StoppedAtTheEnd S(E.Board, E.Image);
  std::string Stop;
  for (int Step = 0; Step < 10; Step++) {
    Stop = S.C->Ask("bs");
  }
  // The program counter of the stop reply (register 0x10 on x86-64).
  size_t At = Stop.find(";10:");
  uint64_t Pc = 0;
  for (size_t Index = 0; At != std::string::npos && Index < 8; Index++) {
    Pc |= std::stoull(Stop.substr(At + 4 + Index * 2, 2), nullptr, 16) << (8 * Index);
  }
  S.C->Ask("Z0," + emu::gdb::HexNumber(Pc) + ",1");
  S.C->Ask("c");
  for (auto _ : State) {
    benchmark::DoNotOptimize(S.C->Ask("bc"));
    State.PauseTiming();
    S.C->Ask("c");
    State.ResumeTiming();
  }
  S.Report(State);
}

BENCHMARK(HostBoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBootsUnderDebugger)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBootsWithABreakpoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageBootsWithAWatch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReverseStepOnTheBusiestBoard)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReverseStepAtTheEnd)->DenseRange(0, kLastEnd)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReverseContinueNearTheEnd)->DenseRange(0, kLastEnd)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
