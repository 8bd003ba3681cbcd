// Chrome trace-event JSON of the boots.
#include "Timeline.h"
#include "BootStory.h"

#include "sim/Board.h"
#include "sim/Reconcile.h"
#include "sim/Trace.h"

#include <algorithm>

namespace boardsim {

namespace {

// The threads of a boot's process: the phases, the activities, a track per
// processor for the calls, then one per subsystem.
enum Thread : unsigned { kPhases = 1, kActivities = 2, kPeiCalls = 3, kDxeCalls = 4, kFirstSubsystem = 10 };

// Each entry's thread id is kFirstSubsystem plus its index, so "PCI configuration" is thread 10
// and "services" thread 21; the names must match TrackOf's strings exactly, because AppendTimeline
// finds an event's thread by comparing text.
const char *const kSubsystems[] = {"PCI configuration", "Setup items", "tokens",        "MAC lists",
                                   "S3",                "debug channels", "post codes", "resets and halts",
                                   "ports",             "device memory",  "processor",  "services"};

// Trace viewers' own colour names for the end of a boot.
const char *TraceViewerColour(const std::string &End) {
  // Only these two ends get their own colour; any other value of End, including an empty one, is
  // shown as "terrible".
  if (End == "completed") {
    return "good";
  }
  if (End == "reset") {
    return "yellow";
  }
  return "terrible";
}

// Microseconds, as the format counts time, from the clock's nanoseconds.
double Us(uint64_t Ns) { return (double)Ns / 1000.0; }

// Only the port and device-memory kinds feed the "accesses" counter, each into its own series.
bool IsPort(sim::EventKind K) { return K == sim::EventKind::PortRead || K == sim::EventKind::PortWrite; }
bool IsDeviceMemory(sim::EventKind K) { return K == sim::EventKind::MmioRead || K == sim::EventKind::MmioWrite; }

} // namespace

// Ports are tested in order, so 0xCF9 is kept out of the first range and reaches the second test:
// 0xCFC goes to "PCI configuration", 0xCF9 and 0x70 to "resets and halts", 0x2FA to "debug
// channels", and any other port, such as 0x80, to "ports".
const char *TrackOf(const sim::Event &E) {
  using K = sim::EventKind;
  switch (E.Kind) {
  case K::PortRead:
  case K::PortWrite:
    if (E.A >= 0xCF8 && E.A <= 0xCFF && E.A != 0xCF9) {
      return "PCI configuration";
    }
    if (E.A == 0x70 || E.A == 0x71 || E.A == 0xCF9) {
      return "resets and halts"; // the reset counter in CMOS and the reset control port
    }
    if ((E.A >= 0x3F8 && E.A <= 0x3FF) || (E.A >= 0x2F8 && E.A <= 0x2FF)) {
      return "debug channels";
    }
    return "ports";
  case K::MmioRead:
  case K::MmioWrite:
    // The range is half open: 0xE0000000 is PCI configuration, while 0xF0000000 and anything
    // outside the range is device memory.
    return E.A >= 0xE0000000 && E.A < 0xF0000000 ? "PCI configuration" : "device memory";
  case K::PostCode: return "post codes";
  case K::TokenRead:
  case K::TokenWrite: return "tokens";
  case K::SetupItemHidden: return "Setup items";
  case K::MacList: return "MAC lists";
  case K::SmmMessage: return "S3";
  case K::NotifyRun:
  // rfind with position 0 is a starts-with test, so only texts that begin with "QelS3" go to S3.
  case K::EventCreated: return E.Text.rfind("QelS3", 0) == 0 ? "S3" : "services";
  case K::DebugText:
  case K::PortWriteTagged:
  case K::DebugRegWrite:
  case K::Cr4Write: return "debug channels";
  case K::Reset:
  case K::Halt:
  case K::ImageFault: return "resets and halts";
  case K::MsrRead:
  case K::MsrWrite: return "processor";
  // Kinds not named above land on "services", which is also the last entry of kSubsystems.
  default: return "services";
  }
}

// Stories, Clocks and Run.Boards are read in step by index, so Clocks and Run.Boards need at least
// one entry per story; each boot is placed after the ones before it by adding each boot's EndNs to
// Offset.
void AppendTimeline(nlohmann::json &Events, unsigned &Processes, const BoardSource &Board, const BootRun &Run,
                    const std::vector<BootClock> &Clocks) {
  std::vector<BootStory> Stories = StoriesOf(Run);
  uint64_t Offset = 0; // where this boot starts: after the boots before it, in ns
  for (size_t Index = 0; Index < Stories.size(); Index++) {
    const BootStory &S = Stories[Index];
    const BootClock &C = Clocks[Index];
    const sim::Board &B = *Run.Boards[Index];
    const std::vector<sim::Event> &All = B.Log.All();
    auto At = [&](uint64_t Ns) { return Us(Offset + Ns); };
    // A span's place on the clock: from the event that made it (a stall ends
    // when its event is recorded, the time it took before).
    auto EventNs = [&](size_t Order) { return Order == 0 || Order > C.EventNs.size() ? 0 : C.EventNs[Order - 1]; };
    // Processes is shared across calls, so process ids keep rising over several runs: starting
    // from 0, the first boot gets pid 1.
    unsigned Pid = ++Processes;
    auto Meta = [&](const char *Name, unsigned Tid, nlohmann::json Args) {
      // Metadata events name and order processes and threads; a Tid of 0 leaves "tid" out, which
      // makes the entry apply to the whole process.
      nlohmann::json E = {{"ph", "M"}, {"name", Name}, {"cat", "__metadata"}, {"pid", Pid}, {"ts", 0}, {"args", Args}};
      if (Tid != 0) {
        E["tid"] = Tid;
      }
      Events.push_back(E);
    };
    Meta("process_name", 0, {{"name", Board.Description.Name + ": boot " + std::to_string(S.Number)}});
    Meta("process_sort_index", 0, {{"sort_index", Pid}});
    if (C.Instructions > 0) {
      Meta("process_labels", 0, {{"labels", std::to_string(C.Instructions) + " instructions"}});
    }
    Meta("thread_name", kPhases, {{"name", "phases"}});
    Meta("thread_name", kActivities, {{"name", "activities"}});
    // The two call tracks are named only when either image recorded calls, so boots of the
    // compiled-in firmware show no empty call rows.
    bool Images = !C.Calls[0].empty() || !C.Calls[1].empty();
    if (Images) {
      Meta("thread_name", kPeiCalls, {{"name", "PEI calls"}});
      Meta("thread_name", kDxeCalls, {{"name", "DXE calls"}});
    }
    // Every subsystem thread is named and sorted even when it gets no events, so each boot has the
    // same rows in the same order.
    for (unsigned T = 0; T < std::size(kSubsystems); T++) {
      Meta("thread_name", kFirstSubsystem + T, {{"name", kSubsystems[T]}});
      Meta("thread_sort_index", kFirstSubsystem + T, {{"sort_index", kFirstSubsystem + T}});
    }

    for (size_t P = 0; P < S.Phases.size(); P++) {
      // Orders are 1-based: Order 3 reads C.EventNs[2], while 0 or an order past the clock's
      // events reads as time 0.
      uint64_t Start = EventNs(S.Phases[P].Order);
      // A phase runs until the next phase starts, and the last one until the boot ends; min keeps
      // the duration from wrapping, so Start 5000 with End 3000 gives 0 rather than a huge
      // unsigned value.
      uint64_t End = P + 1 < S.Phases.size() ? EventNs(S.Phases[P + 1].Order) : C.EndNs;
      Events.push_back({{"ph", "X"}, {"name", S.Phases[P].Label}, {"cat", "phase"}, {"pid", Pid}, {"tid", kPhases},
                        {"ts", At(Start)}, {"dur", Us(End - std::min(End, Start))}});
    }
    // "s":"t" scopes the instant to the phases thread, and cname picks its colour from how the
    // boot ended.
    Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", "boot " + std::to_string(S.Number) + " ended: " + S.End},
                      {"cat", "end"}, {"pid", Pid}, {"tid", kPhases}, {"ts", At(C.EndNs)},
                      {"cname", TraceViewerColour(S.End)}, {"args", {{"end", S.End}, {"detail", S.EndDetail}}}});
    for (const BootStory::Span &A : S.Activities) {
      uint64_t Start = A.StartNs(C), End = A.EndNs(C);
      // Marks have no length, so they become instants at their end time; every other shape is a
      // complete slice from start to end.
      if (A.Kind != BootStory::Span::Shape::Mark) {
        Events.push_back({{"ph", "X"}, {"name", A.Label}, {"cat", A.Row}, {"pid", Pid}, {"tid", kActivities},
                          {"ts", At(Start)}, {"dur", Us(End - std::min(End, Start))}});
      } else {
        Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", A.Label}, {"cat", A.Row}, {"pid", Pid},
                          {"tid", kActivities}, {"ts", At(End)}});
      }
    }
    // Calls[0] belongs to the PEI image and Calls[1] to the DXE image, and each goes to its own
    // processor's track.
    for (int Image = 0; Image < 2; Image++) {
      for (const BootClock::Slice &Call : C.Calls[Image]) {
        nlohmann::json Args = {{"instructions", Call.Instructions}};
        // A count is added only for slices that merge more than one call; callees become a nested
        // object of name to count.
        if (Call.Calls > 1) {
          Args["calls"] = Call.Calls;
        }
        for (const auto &[Callee, Count] : Call.Callees) {
          Args["callees"][Callee] = Count;
        }
        Events.push_back({{"ph", "X"}, {"name", Call.Name}, {"cat", "call"}, {"pid", Pid},
                          {"tid", Image == 0 ? kPeiCalls : kDxeCalls}, {"ts", At(Call.StartNs)},
                          {"dur", Us(Call.EndNs - Call.StartNs)}, {"args", Args}});
      }
    }
    // Both counts start again at zero for each boot, since every boot is its own process.
    uint64_t PortCount = 0, MemoryCount = 0;
    auto Counter = [&](uint64_t Ns) {
      Events.push_back({{"ph", "C"}, {"name", "accesses"}, {"cat", "counter"}, {"pid", Pid}, {"ts", At(Ns)},
                        {"args", {{"port", PortCount}, {"device memory", MemoryCount}}}});
    };
    for (size_t I = 0; I < All.size(); I++) {
      const sim::Event &E = All[I];
      // Addresses of records outside board RAM (the board's own interfaces,
      // the firmware's code and data) change from run to run; they read as
      // such, so that a run gives the same file every time.
      sim::Event R = sim::Reconciled(E, B);
      // The text "outside board RAM" appears only where reconciling turned a raw value into the
      // marker; any other value, including a raw value that already equals the marker, is written
      // as the raw number.
      auto Field = [](uint64_t Reconciled, uint64_t Raw) {
        return Reconciled == sim::kOutsideBoardRam && Raw != sim::kOutsideBoardRam ? nlohmann::json("outside board RAM")
                                                                                     : nlohmann::json(Raw);
      };
      nlohmann::json Args = {
          {"text", sim::Describe(sim::WithStableAddresses(E, B))}, {"a", Field(R.A, E.A)}, {"b", E.B}, {"value", Field(R.Value, E.Value)}};
      if (E.Width != 0) {
        // Width is stored in bytes and shown in bits: 4 becomes 32.
        Args["width"] = E.Width * 8;
      }
      if (!E.Text.empty()) {
        Args["detail"] = E.Text;
      }
      // A linear search by name; it stops at the last entry without comparing it, so a track not
      // in the table falls on "services".
      unsigned Tid = kFirstSubsystem;
      const char *Track = TrackOf(E);
      while (Tid - kFirstSubsystem + 1 < std::size(kSubsystems) && Track != std::string(kSubsystems[Tid - kFirstSubsystem])) {
        Tid++;
      }
      // This indexes C.EventNs by the event's position in the log, unlike the guarded lambda
      // above, so the clock needs a time for every logged event.
      Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", sim::EventKindName(E.Kind)}, {"cat", "trace"},
                        {"pid", Pid}, {"tid", Tid}, {"ts", At(C.EventNs[I])}, {"args", Args}});
      if (IsPort(E.Kind) || IsDeviceMemory(E.Kind)) {
        // A run of accesses rises from its first to its last.
        uint64_t &Count = IsPort(E.Kind) ? PortCount : MemoryCount;
        Count++;
        Counter(C.EventNs[I]);
        // For a run of repeated accesses, the counter rises by one at the first access and by the
        // rest at the last: a Count of 5 adds 1 at EventNs[I] and 4 at LastAccessNs[I], drawing
        // the run as a ramp.
        if (E.Count > 1) {
          Count += E.Count - 1;
          Counter(C.LastAccessNs[I]);
        }
      }
    }
    // The next boot starts where this one's clock ended.
    Offset += C.EndNs;
  }
}

// The JSON is put together by hand, not dumped as a whole, so each event can sit on its own line;
// "ts" values are in microseconds, while displayTimeUnit only sets how viewers show them.
std::string TimelineJson(const nlohmann::json &Events, unsigned Mips) {
  nlohmann::json Other = {{"generator", "boardsim"}, {"timeUnit", "microseconds"}, {"clock", ClockLine(Mips)}};
  if (Mips != 0) {
    Other["instructionRateMips"] = Mips;
  }
  // One event a line: a large boot stays a file that line tools can read.
  std::string Out = "{\"displayTimeUnit\":\"ns\",\"otherData\":" + Other.dump() + ",\"traceEvents\":[";
  for (size_t I = 0; I < Events.size(); I++) {
    // Each event after the first is preceded by a comma, so the array never ends with a trailing
    // comma.
    Out += (I == 0 ? "\n" : ",\n") + Events[I].dump();
  }
  return Out + "\n]}\n";
}

} // namespace boardsim
