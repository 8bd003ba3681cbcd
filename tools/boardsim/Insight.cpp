// Profile, coverage and timeline of the boots a command runs.
#include "Insight.h"
#include "CheckReport.h"

#include <algorithm>
#include "Timeline.h"

#include <iostream>

namespace boardsim {

// Hands each report of the processors to the profile and the coverage.
class Insight::FanOut : public emu::ExecutionObserver {
public:
  // These are the observers in the order UseImages added them (profile, coverage, clock); they are
  // not owned here.
  std::vector<emu::ExecutionObserver *> To;
  void CallStarts(emu::Which Image, const std::string &What, unsigned Depth) override {
    for (auto *O : To) {
      O->CallStarts(Image, What, Depth);
    }
  }
  void CallEnds(emu::Which Image, unsigned Depth) override {
    for (auto *O : To) {
      O->CallEnds(Image, Depth);
    }
  }
  void Executed(emu::Which Image, uint64_t Rva, uint64_t StackPointer) override {
    for (auto *O : To) {
      O->Executed(Image, Rva, StackPointer);
    }
  }
};

// Fan always exists, whether or not anything watches; Watcher decides whether the processors are
// given it.
Insight::Insight(InsightOptions O) : Options(std::move(O)), Fan(std::make_unique<FanOut>()) {}
Insight::~Insight() = default;

// Null when nothing needs the images' instructions, so the processors report to nobody.
emu::ExecutionObserver *Insight::Watcher() {
  return Options.WatchesImages() || Options.Clocks() ? Fan.get() : nullptr;
}

// The profile's figures so far are taken and dropped. Lines is reset in place, so the pointer to
// it in Fan stays valid. The clock's pointer in Fan is swapped for the fresh one before the old
// clock is freed, so Fan never holds a freed observer.
void Insight::Restart() {
  if (Profiler) {
    Profiler->Take();
  }
  Lines = emu::Coverage();
  if (Clock) {
    auto Fresh = std::make_unique<InstructionClock>(PeiInfo ? &*PeiInfo : nullptr, DxeInfo ? &*DxeInfo : nullptr,
                                                    Options.ClockMips);
    std::replace(Fan->To.begin(), Fan->To.end(), static_cast<emu::ExecutionObserver *>(Clock.get()),
                 static_cast<emu::ExecutionObserver *>(Fresh.get()));
    Clock = std::move(Fresh);
  }
}

void Insight::UseImages(const emu::ImageOptions &Images) {
  if (!Options.WatchesImages() && !Options.Clocks()) {
    return;
  }
  // The chart counts instructions only; the profile, the coverage and the
  // timeline's calls name functions and lines from the debug twins.
  bool Names = Options.WatchesImages() || !Options.TimelineFile.empty();
  // A DebugInfoError becomes a BadImage that names the image rather than its twin.
  auto Read = [](const std::string &Image) {
    std::string Twin = emu::DebugTwinOf(Image);
    try {
      return emu::DebugInfo::Read(Twin);
    } catch (const emu::DebugInfoError &Error) {
      throw emu::BadImage(Image, std::string("its debug twin (the image with DWARF, built beside it) cannot be read: ") +
                                     Error.what());
    }
  };
  // Profile and coverage need both twins; a failure to read either propagates out of UseImages.
  if (Options.WatchesImages()) {
    PeiInfo = Read(Images.PeiImage);
    DxeInfo = Read(Images.DxeImage);
  } else if (Names) {
    // The timeline goes without names where a twin is missing, and says so.
    for (auto [Image, Info] : {std::pair{&Images.PeiImage, &PeiInfo}, std::pair{&Images.DxeImage, &DxeInfo}}) {
      try {
        *Info = Read(*Image);
      } catch (const emu::BadImage &Error) {
        std::cerr << "boardsim: note: the timeline's calls of " << *Image << " are named (unknown): " << Error.what()
                  << "\n";
      }
    }
  }
  if (Options.Profile) {
    // PeiInfo and DxeInfo are both set here, since Profile implies WatchesImages.
    Profiler = std::make_unique<emu::Profile>(&*PeiInfo, &*DxeInfo);
    Fan->To.push_back(Profiler.get());
  }
  if (!Options.CoverageFile.empty()) {
    Fan->To.push_back(&Lines);
  }
  if (Options.Clocks()) {
    Clock = std::make_unique<InstructionClock>(PeiInfo ? &*PeiInfo : nullptr, DxeInfo ? &*DxeInfo : nullptr,
                                               Options.ClockMips);
    Fan->To.push_back(Clock.get());
  }
}

// A Mips of 0 tells the caller the times are virtual only.
std::vector<BootClock> Insight::ClockOf(const BootRun &Run, unsigned &Mips) {
  Mips = Clock ? Clock->Mips() : 0;
  return Clock ? Clock->Take(Run) : VirtualClock(Run);
}

void Insight::Observe(const BoardSource &Board, const BootRun &Run) {
  if (Profiler) {
    // Taking the figures also clears them, so LastProfile holds only the last board's counts.
    LastProfile = Profiler->Take();
  }
  if (!Options.TimelineFile.empty()) {
    unsigned Mips = 0;
    std::vector<BootClock> Clocks = ClockOf(Run, Mips);
    AppendTimeline(TimelineEvents, TimelineProcesses, Board, Run, Clocks);
    // Each board overwrites this; the timeline file carries the rate of the last board's clock.
    TimelineMips = Mips;
  }
}

void Insight::PrintProfile(std::ostream &Out) const {
  if (!LastProfile) {
    return;
  }
  Out << "\n== profile ==\n";
  for (const std::string &Line : emu::ProfileLines(*LastProfile)) {
    Out << Line << "\n";
  }
}

void Insight::AddProfile(nlohmann::json &Trace) const {
  if (!LastProfile) {
    return;
  }
  nlohmann::json Phases = nlohmann::json::array(), Functions = nlohmann::json::array();
  for (const auto &[Phase, Count] : LastProfile->Phases) {
    Phases.push_back({{"phase", Phase}, {"instructions", Count}});
  }
  for (const emu::Profile::Cost &C : LastProfile->Functions) {
    Functions.push_back({{"image", C.Image}, {"function", C.Function}, {"calls", C.Calls},
                         {"inclusive", C.Inclusive}, {"exclusive", C.Exclusive}});
  }
  Trace["profile"] = {{"instructions", LastProfile->Total}, {"phases", Phases}, {"functions", Functions}};
}

void Insight::Finish() {
  if (!Options.CoverageFile.empty()) {
    // A coverage file implies WatchesImages, so both debug infos were read in UseImages.
    WriteOutputFile(Options.CoverageFile, Lines.Lcov("boardsim", &*PeiInfo, &*DxeInfo));
  }
  if (!Options.TimelineFile.empty()) {
    WriteOutputFile(Options.TimelineFile, TimelineJson(TimelineEvents, TimelineMips));
  }
}

} // namespace boardsim
