// Chrome trace-event JSON of the boots.
#include "Timeline.h"
#include "BootStory.h"

#include "sim/Board.h"
#include "sim/Reconcile.h"
#include "sim/Trace.h"

namespace boardsim {

namespace {

// The threads of a boot's process.
enum Thread : unsigned { kPhases = 1, kActivities = 2, kEvents = 3 };

// Trace viewers' own colour names for the end of a boot.
const char *TraceViewerColour(const std::string &End) {
  if (End == "completed") {
    return "good";
  }
  if (End == "reset") {
    return "yellow";
  }
  return "terrible";
}

} // namespace

void AppendTimeline(nlohmann::json &Events, unsigned &Processes, const BoardSource &Board, const BootRun &Run) {
  std::vector<BootStory> Stories = StoriesOf(Run);
  uint64_t Offset = 0; // where this boot starts: after the boots before it
  for (size_t Index = 0; Index < Stories.size(); Index++) {
    const BootStory &S = Stories[Index];
    unsigned Pid = ++Processes;
    auto Meta = [&](const char *Name, unsigned Tid, nlohmann::json Args) {
      nlohmann::json E = {{"ph", "M"}, {"name", Name}, {"cat", "__metadata"}, {"pid", Pid}, {"ts", 0}, {"args", Args}};
      if (Tid != 0) {
        E["tid"] = Tid;
      }
      Events.push_back(E);
    };
    Meta("process_name", 0, {{"name", Board.Description.Name + ": boot " + std::to_string(S.Number)}});
    Meta("process_sort_index", 0, {{"sort_index", Pid}});
    Meta("thread_name", kPhases, {{"name", "phases"}});
    Meta("thread_name", kActivities, {{"name", "activities"}});
    Meta("thread_name", kEvents, {{"name", "events"}});

    for (const BootStory::Span &P : S.Phases) {
      Events.push_back({{"ph", "X"}, {"name", P.Label}, {"cat", "phase"}, {"pid", Pid}, {"tid", kPhases},
                        {"ts", Offset + P.StartUs}, {"dur", P.EndUs - P.StartUs}});
    }
    Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", "boot " + std::to_string(S.Number) + " ended: " + S.End},
                      {"cat", "end"}, {"pid", Pid}, {"tid", kPhases}, {"ts", Offset + S.EndUs},
                      {"cname", TraceViewerColour(S.End)}, {"args", {{"end", S.End}, {"detail", S.EndDetail}}}});
    for (const BootStory::Span &A : S.Activities) {
      if (A.EndUs > A.StartUs) {
        Events.push_back({{"ph", "X"}, {"name", A.Label}, {"cat", A.Row}, {"pid", Pid}, {"tid", kActivities},
                          {"ts", Offset + A.StartUs}, {"dur", A.EndUs - A.StartUs}});
      } else {
        Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", A.Label}, {"cat", A.Row}, {"pid", Pid},
                          {"tid", kActivities}, {"ts", Offset + A.StartUs}});
      }
    }
    const sim::Board &B = *Run.Boards[Index];
    for (const sim::Event &E : B.Log.All()) {
      // Addresses of records outside board RAM (the board's own interfaces,
      // the firmware's code and data) change from run to run; they read as
      // such, so that a run gives the same file every time.
      sim::Event R = sim::Reconciled(E, B);
      auto Field = [](uint64_t Reconciled, uint64_t Raw) {
        return Reconciled == sim::kOutsideBoardRam && Raw != sim::kOutsideBoardRam ? nlohmann::json("outside board RAM")
                                                                                     : nlohmann::json(Raw);
      };
      nlohmann::json Args = {
          {"text", sim::Describe(E)}, {"a", Field(R.A, E.A)}, {"b", E.B}, {"value", Field(R.Value, E.Value)}};
      if (E.Width != 0) {
        Args["width"] = E.Width * 8;
      }
      if (!E.Text.empty()) {
        Args["detail"] = E.Text;
      }
      Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", sim::EventKindName(E.Kind)}, {"cat", "trace"},
                        {"pid", Pid}, {"tid", kEvents}, {"ts", Offset + E.TimeUs}, {"args", Args}});
    }
    Offset += S.EndUs;
  }
}

nlohmann::json TimelineJson(const nlohmann::json &Events) {
  return {{"traceEvents", Events}, {"displayTimeUnit", "ms"}, {"otherData", {{"generator", "boardsim"}, {"timeUnit", "virtual microseconds"}}}};
}

} // namespace boardsim
