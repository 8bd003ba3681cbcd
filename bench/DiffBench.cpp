// The line diff of `boardsim diff` against Debian's dtl (libdtl-dev) on the
// logs the command compares: two boots where one setting moved a few lines,
// and two boots where a timing change shifted the time column of every line,
// so that no line is common (the diff's worst case). Besides the time, each
// benchmark reports the peak bytes the diff held at once (counter peakBytes),
// measured by counting allocations. This is why boardsim keeps its own
// linear-space diff: on the worst case dtl needs far more time and memory.
#include "TextDiff.h"

#include <benchmark/benchmark.h>
#include <dtl/dtl.hpp>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

size_t gLive = 0, gPeak = 0;
bool gCounting = false;

using Lines = std::vector<std::string>;

// A log of Count lines like boardsim's, each with its time column.
Lines Log(size_t Count, unsigned ShiftUs, size_t ChangedLine) {
  Lines Out;
  for (size_t Index = 0; Index < Count; Index++) {
    std::string Time = std::to_string(1000 + Index * 10 + ShiftUs);
    Out.push_back(Time + " us  event " + std::to_string(Index) + (Index == ChangedLine ? " (changed)" : ""));
  }
  return Out;
}

template <typename DiffFn> void Measure(benchmark::State &State, const Lines &Old, const Lines &New, DiffFn Diff) {
  size_t Peak = 0;
  for (auto _ : State) {
    gLive = gPeak = 0;
    gCounting = true;
    benchmark::DoNotOptimize(Diff(Old, New));
    gCounting = false;
    Peak = gPeak;
  }
  State.counters["peakBytes"] = (double)Peak;
}

size_t Own(const Lines &Old, const Lines &New) { return boardsim::DiffLines(Old, New).size(); }

size_t Dtl(const Lines &Old, const Lines &New) {
  dtl::Diff<std::string, Lines> D(Old, New);
  D.compose();
  return (size_t)D.getEditDistance();
}

void BM_FewChanges_Own(benchmark::State &S) { Measure(S, Log(S.range(0), 0, 5), Log(S.range(0), 0, 7), Own); }
void BM_FewChanges_Dtl(benchmark::State &S) { Measure(S, Log(S.range(0), 0, 5), Log(S.range(0), 0, 7), Dtl); }
void BM_EveryLine_Own(benchmark::State &S) { Measure(S, Log(S.range(0), 0, 0), Log(S.range(0), 3, 0), Own); }
void BM_EveryLine_Dtl(benchmark::State &S) { Measure(S, Log(S.range(0), 0, 0), Log(S.range(0), 3, 0), Dtl); }

BENCHMARK(BM_FewChanges_Own)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewChanges_Dtl)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryLine_Own)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryLine_Dtl)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

} // namespace

// Allocation counting for peakBytes: each block carries its size in front.
void *operator new(size_t Size) {
  auto *Block = static_cast<size_t *>(std::malloc(Size + sizeof(size_t) * 2));
  if (Block == nullptr) {
    throw std::bad_alloc();
  }
  Block[0] = Size;
  if (gCounting) {
    gLive += Size;
    gPeak = gLive > gPeak ? gLive : gPeak;
  }
  return Block + 2;
}

void operator delete(void *Pointer) noexcept {
  if (Pointer == nullptr) {
    return;
  }
  auto *Block = static_cast<size_t *>(Pointer) - 2;
  if (gCounting) {
    gLive -= Block[0] < gLive ? Block[0] : gLive;
  }
  std::free(Block);
}

void operator delete(void *Pointer, size_t) noexcept { operator delete(Pointer); }

BENCHMARK_MAIN();
