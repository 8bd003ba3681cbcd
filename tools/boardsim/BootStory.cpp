// Reading phases and activities off a run's trace.
#include "BootStory.h"
#include "HexText.h"
#include "Timeline.h"

#include <algorithm>

namespace boardsim {

// Every row name except "phase" is also written as a literal Span::Row value in StoriesOf below,
// so a name changed here must be changed there too, or its activities fall in no listed row.
const char *const kStoryRows[] = {"PCI scan",    "Setup items",  "tokens",     "MAC lists",  "BMC attempts",
                                  "stalls",      "waits",        "long polls", "debug output", "S3",
                                  "post codes",  "end"};
// The count is taken from the array itself, so it stays right when a row is added or removed.
const size_t kStoryRowCount = sizeof kStoryRows / sizeof kStoryRows[0];

namespace {

// Keeps only printable ASCII (0x20 to 0x7E) and drops control characters and bytes of 0x7F and
// above, so a debug-output label stays on one line; no bytes give an empty string.
std::string Printable(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  for (uint8_t C : Bytes) {
    if (C >= 0x20 && C < 0x7F) {
      Out += (char)C;
    }
  }
  return Out;
}

using text::Hex;

// Puts a comma before each group of three digits, counted from the right: for 1234567 there are
// seven digits, and commas go in at I = 1 and I = 4, giving "1,234,567"; 999 gets none.
std::string Thousands(uint64_t N) {
  std::string Digits = std::to_string(N), Out;
  for (size_t I = 0; I < Digits.size(); I++) {
    if (I > 0 && (Digits.size() - I) % 3 == 0) {
      Out += ',';
    }
    Out += Digits[I];
  }
  return Out;
}

// Whole milliseconds print as ms, anything else as microseconds: 3000 gives "3 ms", 1500 gives
// "1500 us", and 0 gives "0 ms".
std::string Us(uint64_t Us) {
  return Us % 1000 == 0 ? std::to_string(Us / 1000) + " ms" : std::to_string(Us) + " us";
}

// Port and MMIO reads and writes are the only events that can make a long poll or join the PCI
// scan.
bool IsAccess(sim::EventKind K) {
  return K == sim::EventKind::PortRead || K == sim::EventKind::PortWrite || K == sim::EventKind::MmioRead ||
         K == sim::EventKind::MmioWrite;
}

// A post code that is a character of text (the post-code debug channel
// sends text a byte at a time).
bool IsTextCode(const sim::Event &E) {
  return E.Width == 1 && ((E.Value >= 0x20 && E.Value < 0x7F) || E.Value == '\r' || E.Value == '\n');
}

} // namespace

// The clock's EventNs holds one time per event, indexed by trace order from 1; an order of 0 or
// one past its end gives 0. A stall is placed to end at its event: ending at 5,000,000 ns with a
// 2000 us stall, it starts at 3,000,000 ns.
uint64_t BootStory::Span::StartNs(const BootClock &C) const {
  auto At = [&](size_t O) { return O == 0 || O > C.EventNs.size() ? 0 : C.EventNs[O - 1]; };
  switch (Kind) {
  case Shape::Stall: {
    // The length comes from the virtual microseconds, not from the clock. The min keeps a stall
    // longer than the clock time before it from wrapping below zero; it starts at 0 instead.
    uint64_t End = At(Order), Length = (EndUs - StartUs) * 1000;
    return End - std::min(End, Length);
  }
  default: return At(Order);
  }
}

// A poll ends at its last access (LastAccessNs, indexed like EventNs), a range at the later of its
// last and first events, and every other shape at its own event.
uint64_t BootStory::Span::EndNs(const BootClock &C) const {
  auto At = [&](size_t O) { return O == 0 || O > C.EventNs.size() ? 0 : C.EventNs[O - 1]; };
  switch (Kind) {
  case Shape::Poll: return Order == 0 || Order > C.LastAccessNs.size() ? 0 : C.LastAccessNs[Order - 1];
  case Shape::Range: return std::max(At(LastOrder), At(Order));
  default: return At(Order);
  }
}

// Run.Boots and Run.Boards are read with the same index, so each boot's story comes from the trace
// of the board at that index.
std::vector<BootStory> StoriesOf(const BootRun &Run) {
  std::vector<BootStory> Stories;
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::BootRecord &Boot = Run.Boots[Index];
    BootStory S;
    S.Number = Boot.Number;
    S.EndUs = Boot.TimeUs;
    S.End = sim::EndName(Boot.How);
    if (Boot.Halt) {
      S.EndDetail = "code " + Hex(Boot.Halt->Code);
    }
    // Attempt numbers BMC calls from 1 within a boot. LastNote keeps the latest note that does not
    // start with "boot ", and a reset names it as its cause.
    unsigned Attempt = 0;
    std::string LastNote;
    // CmosIndex is the last index written to port 0x70. A write to 0x71 while that index is 0x58
    // records the reset count shown on the reset's label.
    uint64_t CmosIndex = 0, ResetCount = 0;
    bool Counted = false;
    using Shape = BootStory::Span::Shape;
    // A Last of 0 makes a single-event span, so LastOrder defaults to Order.
    auto Add = [&](std::string Row, std::string Label, uint64_t Start, uint64_t End, size_t Order,
                   Shape Kind = Shape::Mark, size_t Last = 0) {
      S.Activities.push_back({std::move(Row), std::move(Label), Start, End, Order, Kind, Last ? Last : Order});
    };
    // A run of activities that grows while its events follow closely.
    auto Extend = [&](const char *Row, size_t Order, size_t Within) -> BootStory::Span * {
      for (size_t I = S.Activities.size(); I-- > 0;) {
        BootStory::Span &A = S.Activities[I];
        if (A.Row == Row) {
          return A.Kind == Shape::Range && Order - A.LastOrder <= Within ? &A : nullptr;
        }
        // Stops at the first activity, of any row, whose last event is already too far back.
        if (Order - A.LastOrder > Within) {
          break;
        }
      }
      return nullptr;
    };
    uint64_t PciAccesses = 0;
    std::string PostText;
    const std::vector<sim::Event> &All = Run.Boards[Index]->Log.All();
    uint64_t Before = 0; // virtual time after the last event
    for (size_t At = 0; At < All.size(); At++) {
      const sim::Event &E = All[At];
      // Span orders count from 1, matching the clock's indexing in StartNs and EndNs.
      size_t Order = At + 1;
      // Virtual time that passed with no stall and no poll is a wait.
      if (E.TimeUs > Before && E.Kind != sim::EventKind::Stall && At > 0) {
        Add("waits", Us(E.TimeUs - Before), Before, E.TimeUs, Order - 1, Shape::Range, Order);
      }
      // A repeated event moves the time on to its last repeat, so time spent polling is not
      // counted as a following wait; the max keeps Before from going back.
      Before = std::max(Before, E.Count > 1 ? E.LastTimeUs : E.TimeUs);
      // A run of kLongPoll or more identical accesses gets its own span from its first to its last
      // access, even if it also joins a PCI scan.
      if (IsAccess(E.Kind) && E.Count >= kLongPoll) {
        Add("long polls", "x" + Thousands(E.Count), E.TimeUs, E.LastTimeUs, Order, Shape::Poll);
      }
      // Configuration accesses within 16 events of the scan's last one grow a single scan.
      // PciAccesses sums each access's repeat count and restarts with each new scan.
      if (IsAccess(E.Kind) && std::string(TrackOf(E)) == "PCI configuration") {
        if (BootStory::Span *Scan = Extend("PCI scan", Order, 16)) {
          Scan->LastOrder = Order;
          Scan->EndUs = E.TimeUs;
          PciAccesses += E.Count;
          Scan->Label = Thousands(PciAccesses) + " accesses";
        } else {
          PciAccesses = E.Count;
          Add("PCI scan", Thousands(PciAccesses) + (PciAccesses == 1 ? " access" : " accesses"), E.TimeUs, E.TimeUs,
              Order, Shape::Range);
        }
      }
      if (E.Kind == sim::EventKind::PortWrite && E.A == 0x70) {
        CmosIndex = E.Value;
      }
      if (E.Kind == sim::EventKind::PortWrite && E.A == 0x71 && CmosIndex == 0x58) {
        ResetCount = E.Value;
        Counted = true;
      }
      switch (E.Kind) {
      case sim::EventKind::Phase:
        if (!S.Phases.empty()) {
          S.Phases.back().EndUs = E.TimeUs;
        }
        S.Phases.push_back({"phase", E.Text, E.TimeUs, E.TimeUs, Order});
        break;
      case sim::EventKind::Note:
        if (E.Text.rfind("boot ", 0) != 0) {
          LastNote = E.Text;
        }
        break;
      case sim::EventKind::Stall:
        // The stall starts Value microseconds before its event, clamped at 0.
        Add("stalls", "stall " + std::to_string(E.Value) + " us", E.TimeUs - std::min(E.TimeUs, E.Value), E.TimeUs,
            Order, Shape::Stall);
        break;
      case sim::EventKind::PpiCall:
        if (E.Text.rfind("BmcTransportPpi", 0) == 0) {
          Add("BMC attempts", "attempt " + std::to_string(++Attempt), E.TimeUs, E.TimeUs, Order);
        }
        break;
      case sim::EventKind::SetupItemHidden:
        Add("Setup items", "item " + std::to_string(E.Value), E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::TokenWrite:
        Add("tokens", "token " + std::to_string(E.A) + " = " + Hex(E.Value), E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::MacList:
        Add("MAC lists", E.Text, E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::DebugText:
        Add("debug output", E.Text + ": " + Printable(E.Bytes), E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::SmmMessage:
        Add("S3", "S3 close: SMM message, " + std::to_string(E.Value) + " bytes", E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::NotifyRun:
        if (E.Text.rfind("QelS3", 0) == 0) {
          Add("S3", E.Text, E.TimeUs, E.TimeUs, Order);
        }
        break;
      case sim::EventKind::PostCode:
        // Codes that spell text show as the text.
        if (IsTextCode(E)) {
          // An existing run of text grows only while it has shown text. Otherwise a post-code Mark
          // up to 3 events back becomes the start of the run, and failing that a new run begins.
          // For example, a code, then 'O' and 'K', then a 4-byte code becomes one range labelled
          // "OK".
          BootStory::Span *Text = Extend("post codes", Order, 3);
          if (Text != nullptr && !PostText.empty()) {
            Text->LastOrder = Order;
            Text->EndUs = E.TimeUs;
          } else if (!S.Activities.empty() && S.Activities.back().Row == "post codes" &&
                     S.Activities.back().Kind == Shape::Mark && Order - S.Activities.back().Order <= 3) {
            // The code that opens a frame of text starts the text.
            PostText.clear();
            S.Activities.back().Kind = Shape::Range;
            S.Activities.back().LastOrder = Order;
            S.Activities.back().EndUs = E.TimeUs;
          } else {
            PostText.clear();
            Add("post codes", "", E.TimeUs, E.TimeUs, Order, Shape::Range);
          }
          if (E.Value >= 0x20) {
            PostText += (char)E.Value;
          }
          // The label is rebuilt each time, so it always shows the whole frame so far.
          S.Activities.back().Label = "\"" + PostText + "\"";
          // A lone character stays a code.
          if (S.Activities.back().LastOrder == S.Activities.back().Order) {
            S.Activities.back().Label = Hex(E.Value);
          }
        } else if (!PostText.empty() && E.Width == 4 && S.Activities.back().Row == "post codes" &&
                   Order - S.Activities.back().LastOrder <= 3) {
          // The code that closes the frame ends the text.
          PostText.clear();
          S.Activities.back().LastOrder = Order;
          S.Activities.back().EndUs = E.TimeUs;
        } else {
          PostText.clear();
          Add("post codes", Hex(E.Value), E.TimeUs, E.TimeUs, Order);
        }
        break;
      case sim::EventKind::Reset:
        // Example: "reset: <last note> (reset count 3 in CMOS 0x58)"; either part is left out when
        // there is no note or no count was written.
        Add("end", "reset" + (LastNote.empty() ? "" : ": " + LastNote) +
                       (Counted ? " (reset count " + std::to_string(ResetCount) + " in CMOS 0x58)" : ""),
            E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::Halt:
        Add("end", "halted with code " + Hex(E.Value), E.TimeUs, E.TimeUs, Order);
        break;
      case sim::EventKind::ImageFault:
        // The fault replaces any halt code set as the boot's detail.
        S.EndDetail = E.Text;
        Add("end", "image fault: " + E.Text, E.TimeUs, E.TimeUs, Order);
        break;
      default: break;
      }
    }
    if (!S.Phases.empty()) {
      // The last phase runs until the boot's end time.
      S.Phases.back().EndUs = S.EndUs;
    }
    Stories.push_back(std::move(S));
  }
  return Stories;
}

} // namespace boardsim
