// Seeing inside the boots a command runs: the instruction profile and the
// line coverage of the images (emu/Profile.h, emu/Coverage.h, from the debug
// twins' DWARF), and the timeline for trace viewers (Timeline.h). The
// commands hand every board they boot to Observe; Finish writes the files.
#pragma once

#include "Boot.h"
#include "InstructionClock.h"

#include "emu/Coverage.h"
#include "emu/Dwarf.h"
#include "emu/Profile.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct InsightOptions {
  bool Profile = false;     // --profile (with --image)
  std::string CoverageFile; // --coverage FILE (with --image)
  std::string TimelineFile; // --timeline FILE
  bool Chart = false;       // plot: the chart's clock
  unsigned ClockMips = kDefaultClockMips; // --clock-rate, for the timeline and the chart of image boots
  bool WatchesImages() const { return Profile || !CoverageFile.empty(); }
  bool Clocks() const { return Chart || !TimelineFile.empty(); }
};

class Insight {
public:
  explicit Insight(InsightOptions Options);
  ~Insight();

  // What the images' processors report to, while one watches them.
  emu::ExecutionObserver *Watcher();
  // Reads the debug twins of the images booted; throws emu::BadImage when
  // one is missing or has no usable DWARF.
  void UseImages(const emu::ImageOptions &Images);

  // A board booted: its profile is taken, its boots join the timeline.
  void Observe(const BoardSource &Board, const BootRun &Run);
  // The boots of Run on the instruction clock when the images ran, on virtual
  // time otherwise (Mips 0); what was recorded for them is let go.
  std::vector<BootClock> ClockOf(const BootRun &Run, unsigned &Mips);
  // The last board's profile, for the log and the JSON trace.
  void PrintProfile(std::ostream &Out) const;
  void AddProfile(nlohmann::json &Trace) const;
  // Writes the coverage and timeline files; throws OutputFileError.
  void Finish();
  // Under a debugger, which boots one board, again from its start when it
  // goes back: what the watchers recorded of the boot so far goes, so that
  // they show the boot as it last ran.
  void Restart();

private:
  class FanOut;
  InsightOptions Options;
  std::optional<emu::DebugInfo> PeiInfo, DxeInfo;
  std::unique_ptr<emu::Profile> Profiler;
  std::unique_ptr<InstructionClock> Clock;
  emu::Coverage Lines;
  std::unique_ptr<FanOut> Fan;
  std::optional<emu::Profile::Figures> LastProfile;
  nlohmann::json TimelineEvents = nlohmann::json::array();
  unsigned TimelineProcesses = 0;
  unsigned TimelineMips = 0;
};

} // namespace boardsim
