// Speed of the format engine against the C library's snprintf on typical
// debug messages (numbers, a string, a GUID, a status). Each message is
// expanded into a 512-character buffer through a variable-argument list, the
// way the debug print core calls the engine; the snprintf side produces the
// very same text (GUIDs through an equivalent %08X-%04X-... format, statuses
// through a lookup of the same texts).
//
// The engine runs twice: as the host build compiles it, and as the DXE image
// compiles it (the image's own flags and optimisation level, for the host
// target so that it runs here; see bench/CMakeLists.txt). The second is the
// speed the image has. The run ends with the snprintf/engine time ratio of
// every message for both (fastest of the repetitions each).
#include "dxe/debug/Format.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The engine as the image compiles it (bench/ImageBuildNames.h names it).
UINTN ImageBuildFormatToBufferAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args);

namespace {

constexpr UINTN kBufferSize = 512;

using AsciiEngine = UINTN (*)(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, __builtin_va_list Args);

// As the debug print core does it: a variadic entry handing its list over,
// to the host build of the engine or to the image build.
template <AsciiEngine Engine> UINTN EnginePrint(CHAR8 *Buffer, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = Engine(Buffer, kBufferSize, Format, Args);
  __builtin_va_end(Args);
  return Length;
}

constexpr auto HostPrint = EnginePrint<FormatToBufferAscii>;
constexpr auto ImagePrint = EnginePrint<ImageBuildFormatToBufferAscii>;

using EnginePrinter = UINTN (*)(CHAR8 *Buffer, const CHAR8 *Format, ...);

__attribute__((format(printf, 2, 3))) int CPrint(char *Buffer, const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  int Length = std::vsnprintf(Buffer, kBufferSize, Format, Args);
  va_end(Args);
  return Length;
}

// The status texts the C side needs, since snprintf has no status conversion.
const char *StatusText(UINT64 Status, char *Scratch) {
  static const char *const kTexts[] = {"Success",
                                       "Warning Unknown Glyph",
                                       "Warning Delete Failure",
                                       "Warning Write Failure",
                                       "Warning Buffer Too Small",
                                       "Warning Stale Data",
                                       "Load Error",
                                       "Invalid Parameter",
                                       "Unsupported",
                                       "Bad Buffer Size",
                                       "Buffer Too Small",
                                       "Not Ready",
                                       "Device Error",
                                       "Write Protected",
                                       "Out of Resources",
                                       "Volume Corrupt",
                                       "Volume Full",
                                       "No Media",
                                       "Media changed",
                                       "Not Found",
                                       "Access Denied",
                                       "No Response",
                                       "No mapping",
                                       "Time out",
                                       "Not started",
                                       "Already started",
                                       "Aborted",
                                       "ICMP Error",
                                       "TFTP Error",
                                       "Protocol Error",
                                       "Incompatible Version",
                                       "Security Violation",
                                       "CRC Error",
                                       "End of Media",
                                       "Reserved (29)",
                                       "Reserved (30)",
                                       "End of File",
                                       "Invalid Language",
                                       "Compromised Data"};
  UINT64 Code = Status & ~0x8000000000000000ULL;
  if ((Status >> 63) == 0 && Code <= 5) {
    return kTexts[Code];
  }
  if ((Status >> 63) != 0 && Code >= 1 && Code <= 33) {
    return kTexts[5 + Code];
  }
  std::snprintf(Scratch, 16, "%08X", (unsigned)Status);
  return Scratch;
}

const EFI_GUID kProtocolGuid = {0x6B588D7C, 0xC72E, 0x4A78, {0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7}};
const UINT64 kTableAddress = 0x7FE3A000;
const UINT8 kMac[6] = {0x00, 0x1B, 0x21, 0xA4, 0x5C, 0x0E};

// The engine's side of each message, for either build of the engine.
template <EnginePrinter Print> UINTN NumbersEngine(CHAR8 *Buffer) {
  return Print(Buffer, "S3 table %p: %d entries, %u bytes free, flags %08X\n", kTableAddress, (UINT64)17,
               (UINT64)4032, (UINT64)0x3);
}

template <EnginePrinter Print> UINTN StringEngine(CHAR8 *Buffer) {
  return Print(Buffer, "%a: heap buffer %x of %ld bytes at %p\n", (UINT64)(UINTN) "HeapRegistry", (UINT64)0x2A,
               (UINT64)1048576, kTableAddress);
}

template <EnginePrinter Print> UINTN GuidEngine(CHAR8 *Buffer) {
  return Print(Buffer, "Protocol %g installed: %r\n", (UINT64)(UINTN)&kProtocolGuid, (UINT64)EFI_SUCCESS);
}

template <EnginePrinter Print> UINTN StatusEngine(CHAR8 *Buffer) {
  return Print(Buffer, "S3 close: SMM Communicate returned %r\n", (UINT64)EFI_NOT_FOUND);
}

template <EnginePrinter Print> UINTN MacEngine(CHAR8 *Buffer) {
  return Print(Buffer, "MAC %02X:%02X:%02X:%02X:%02X:%02X on device %d\n", (UINT64)kMac[0], (UINT64)kMac[1],
               (UINT64)kMac[2], (UINT64)kMac[3], (UINT64)kMac[4], (UINT64)kMac[5], (UINT64)2);
}

int NumbersC(char *Buffer) {
  return CPrint(Buffer, "S3 table %llX: %d entries, %u bytes free, flags %08X\r\n", (unsigned long long)kTableAddress,
                17, 4032u, 0x3u);
}

int StringC(char *Buffer) {
  return CPrint(Buffer, "%s: heap buffer %X of %lld bytes at %llX\r\n", "HeapRegistry", 0x2Au, 1048576LL,
                (unsigned long long)kTableAddress);
}

int GuidC(char *Buffer) {
  char Scratch[16];
  const EFI_GUID &G = kProtocolGuid;
  return CPrint(Buffer, "Protocol %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X installed: %s\r\n", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5],
                G.Data4[6], G.Data4[7], StatusText(EFI_SUCCESS, Scratch));
}

int StatusC(char *Buffer) {
  char Scratch[16];
  return CPrint(Buffer, "S3 close: SMM Communicate returned %s\r\n", StatusText(EFI_NOT_FOUND, Scratch));
}

int MacC(char *Buffer) {
  return CPrint(Buffer, "MAC %02X:%02X:%02X:%02X:%02X:%02X on device %d\r\n", kMac[0], kMac[1], kMac[2], kMac[3],
                kMac[4], kMac[5], 2);
}

struct Message {
  const char *Name;
  UINTN (*Host)(CHAR8 *Buffer);
  UINTN (*Image)(CHAR8 *Buffer);
  int (*C)(char *Buffer);
};

const Message kMessages[] = {
    {"numbers", NumbersEngine<HostPrint>, NumbersEngine<ImagePrint>, NumbersC},
    {"string", StringEngine<HostPrint>, StringEngine<ImagePrint>, StringC},
    {"guid", GuidEngine<HostPrint>, GuidEngine<ImagePrint>, GuidC},
    {"status", StatusEngine<HostPrint>, StatusEngine<ImagePrint>, StatusC},
    {"mac", MacEngine<HostPrint>, MacEngine<ImagePrint>, MacC},
};

// One side of a message (Message::Host, Message::Image or Message::C).
template <auto Side> void BenchOne(benchmark::State &State, const Message *Each) {
  char Buffer[kBufferSize];
  for (auto _ : State) {
    benchmark::DoNotOptimize((Each->*Side)(Buffer));
    benchmark::ClobberMemory();
  }
}

// One side of every message in turn.
template <auto Side> void BenchAll(benchmark::State &State) {
  char Buffer[kBufferSize];
  for (auto _ : State) {
    for (const Message &Each : kMessages) {
      benchmark::DoNotOptimize((Each.*Side)(Buffer));
      benchmark::ClobberMemory();
    }
  }
}

// Keeps the CPU time per iteration of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> Times;

  void ReportRuns(const std::vector<Run> &Reports) override {
    for (const Run &Each : Reports) {
      if (Each.error_occurred) {
        continue;
      }
      // The fastest repetition stands for the benchmark: the machine is shared,
      // and other work only ever adds time. Without repetitions, the one run.
      if (Each.run_type == Run::RT_Iteration && Each.repetitions <= 1) {
        Times[Each.run_name.function_name] = Each.GetAdjustedCPUTime();
      } else if (Each.run_type == Run::RT_Aggregate && Each.aggregate_name == "min") {
        Times[Each.run_name.function_name] = Each.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(Reports);
  }
};

// Both builds of the engine must print the same text as snprintf, or the
// comparison means nothing.
bool SameOutputs() {
  bool Same = true;
  for (const Message &Each : kMessages) {
    char C[kBufferSize];
    int CLength = Each.C(C);
    for (auto Engine : {Each.Host, Each.Image}) {
      CHAR8 Text[kBufferSize];
      UINTN Length = Engine(Text);
      if (CLength < 0 || Length != (UINTN)CLength || std::memcmp(Text, C, Length + 1) != 0) {
        std::fprintf(stderr, "message %s differs (%s build):\n  engine:   %s  snprintf: %s", Each.Name,
                     Engine == Each.Host ? "host" : "image", Text, C);
        Same = false;
      }
    }
  }
  return Same;
}

} // namespace

int main(int argc, char **argv) {
  if (!SameOutputs()) {
    return 1;
  }
  // Many short repetitions, run in random order across the benchmarks so
  // that host build, image build and snprintf see the same machine, each
  // judged by its fastest: the machine is shared, and its other work comes
  // and goes.
  auto Setup = [](benchmark::internal::Benchmark *Bench) {
    Bench->MinTime(0.002)->Repetitions(100)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double> &Values) {
          double Least = Values.empty() ? 0 : Values[0];
          for (double Value : Values) {
            Least = Value < Least ? Value : Least;
          }
          return Least;
        });
  };
  for (const Message &Each : kMessages) {
    std::string Name = Each.Name;
    Setup(benchmark::RegisterBenchmark(("Host/" + Name).c_str(), BenchOne<&Message::Host>, &Each));
    Setup(benchmark::RegisterBenchmark(("Image/" + Name).c_str(), BenchOne<&Message::Image>, &Each));
    Setup(benchmark::RegisterBenchmark(("Snprintf/" + Name).c_str(), BenchOne<&Message::C>, &Each));
  }
  Setup(benchmark::RegisterBenchmark("Host/all", BenchAll<&Message::Host>));
  Setup(benchmark::RegisterBenchmark("Image/all", BenchAll<&Message::Image>));
  Setup(benchmark::RegisterBenchmark("Snprintf/all", BenchAll<&Message::C>));

  // Flags given on the command line come later and win.
  std::vector<char *> Arguments(argv, argv + argc);
  char Interleave[] = "--benchmark_enable_random_interleaving=true";
  Arguments.insert(Arguments.begin() + 1, Interleave);
  int ArgumentCount = (int)Arguments.size();
  benchmark::Initialize(&ArgumentCount, Arguments.data());
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  // snprintf time over engine time: above 1 the engine is faster. The image
  // column is the speed the DXE image has.
  std::printf("\n%-10s %10s %10s %12s %15s %15s\n", "message", "host ns", "image ns", "snprintf ns",
              "snprintf/host", "snprintf/image");
  std::vector<std::string> Names;
  for (const Message &Each : kMessages) {
    Names.push_back(Each.Name);
  }
  Names.push_back("all");
  for (const std::string &Name : Names) {
    auto Host = Reporter.Times.find("Host/" + Name);
    auto Image = Reporter.Times.find("Image/" + Name);
    auto C = Reporter.Times.find("Snprintf/" + Name);
    if (Host == Reporter.Times.end() || Image == Reporter.Times.end() || C == Reporter.Times.end() ||
        Host->second <= 0 || Image->second <= 0) {
      continue;
    }
    std::printf("%-10s %10.1f %10.1f %12.1f %14.2fx %14.2fx\n", Name.c_str(), Host->second, Image->second,
                C->second, C->second / Host->second, C->second / Image->second);
  }
  benchmark::Shutdown();
  return 0;
}
