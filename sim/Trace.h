// The trace of a virtual board: every observable effect of the firmware, in
// order, as typed events. Tests assert on it; the CLI prints it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class EventKind {
  PortRead,          // A = port, Width, Value
  PortWrite,         // A = port, Width, Value
  PortWriteTagged,   // A = EDX, Value = EAX, B = EBX
  MmioRead,          // A = address, Width, Value
  MmioWrite,         // A = address, Width, Value
  MsrRead,           // A = index, Value
  MsrWrite,          // A = index, Value
  DebugRegWrite,     // A = register number (2, 3, 7), Value
  Cr4Write,          // Value
  PostCode,          // A = port (0x80 or 0xE0), Width, Value
  TokenRead,         // A = token, Width, Value
  TokenWrite,        // A = token, Width, Value; Text = "PEI" or "DXE"
  PoolAllocated,     // A = address, B = size, Value = memory type
  PoolFreed,         // A = address
  ProtocolInstalled, // Text = GUID name, A = interface address, Value = status
  ProtocolLocated,   // Text = GUID name, Value = status
  EventCreated,      // A = event id, Text = notify function or group
  EventSignalled,    // A = event id
  EventClosed,       // A = event id
  NotifyRun,         // A = event id, Text = what ran
  Stall,             // Value = microseconds
  SetupItemHidden,   // Value = item identifier, Text = form name
  MacList,           // Text = description, Bytes = list bytes
  DebugText,         // Text = channel, Bytes = text
  SmmMessage,        // Bytes = the message
  PpiInstalled,      // Text = GUID name
  PpiCall,           // Text = PPI and member, Bytes/Value = arguments
  Reset,             // Value = number of the boot that ended
  Halt,              // Value = code, Bytes = display values (4 bytes each, little endian)
  Note,              // Text = free text from the board (boot start, board set-up, platform steps)
  Phase,             // Text = the phase that starts: "PEI", "DXE start-up" or "platform and consumers"
  NotifyRegistered,  // A = event id, Text = GUID name of the protocol it awaits
  UnexpectedCall,    // Text = the service slot the firmware called but the board does not serve
  ImageFault,        // Text = what the image did wrong, A = instruction address, B = data address
};

// Every kind, in declaration order, so that tools and tests can enumerate them.
inline constexpr EventKind kAllEventKinds[] = {
    EventKind::PortRead,         EventKind::PortWrite,       EventKind::PortWriteTagged, EventKind::MmioRead,
    EventKind::MmioWrite,        EventKind::MsrRead,         EventKind::MsrWrite,        EventKind::DebugRegWrite,
    EventKind::Cr4Write,         EventKind::PostCode,        EventKind::TokenRead,       EventKind::TokenWrite,
    EventKind::PoolAllocated,    EventKind::PoolFreed,       EventKind::ProtocolInstalled, EventKind::ProtocolLocated,
    EventKind::EventCreated,     EventKind::EventSignalled,  EventKind::EventClosed,     EventKind::NotifyRun,
    EventKind::Stall,            EventKind::SetupItemHidden, EventKind::MacList,         EventKind::DebugText,
    EventKind::SmmMessage,       EventKind::PpiInstalled,    EventKind::PpiCall,         EventKind::Reset,
    EventKind::Halt,             EventKind::Note,            EventKind::Phase,           EventKind::NotifyRegistered,
    EventKind::UnexpectedCall,   EventKind::ImageFault,
};
static_assert(sizeof kAllEventKinds / sizeof kAllEventKinds[0] == (size_t)EventKind::ImageFault + 1,
              "kAllEventKinds lists every kind");

// Phase names, as Phase events carry them.
inline constexpr const char kPhasePei[] = "PEI";
inline constexpr const char kPhaseDxeStartup[] = "DXE start-up";
inline constexpr const char kPhasePlatform[] = "platform and consumers";

struct Event {
  EventKind Kind;
  uint64_t TimeUs = 0; // virtual time when the event happened (the first of a run of repeats)
  uint64_t A = 0;
  uint64_t B = 0;
  uint64_t Value = 0;
  unsigned Width = 0; // bytes
  std::string Text;
  std::vector<uint8_t> Bytes;
  // A run of identical accesses (see Trace::Add) is one event: Count of
  // them, the first at TimeUs and the last at LastTimeUs, evenly spaced.
  uint64_t Count = 1;
  uint64_t LastTimeUs = 0;

  // The virtual time of the Index-th access of the run (0 is the first).
  uint64_t TimeOf(uint64_t Index) const {
    return Count < 2 ? TimeUs : TimeUs + (LastTimeUs - TimeUs) / (Count - 1) * Index;
  }
};

const char *EventKindName(EventKind Kind);

inline Event PhaseEvent(const char *Name) {
  Event E{EventKind::Phase};
  E.Text = Name;
  return E;
}

// Events that a readable log leaves out unless asked for everything: reads of
// every kind, protocol look-ups, and stores to device memory (configuration
// space plumbing; what they lead to has events of its own).
bool IsDetail(EventKind Kind);

// One line of text for an event, as the CLI prints it; a run of repeats ends
// in its count, " (x65535)", and the time of its last access when later.
std::string Describe(const Event &E);
// The line of one access, without the count of its run.
std::string DescribeOne(const Event &E);

// Whether events of this kind are hardware accesses that a polling loop
// repeats: port and device-memory reads and writes.
bool IsRepeatable(EventKind Kind);

class Trace {
public:
  // Appends an event. An access that repeats the last event exactly (kind,
  // port or address, width, value), at a virtual time that keeps the run
  // evenly spaced, only counts up the last event, so that a polling loop of
  // 65,535 reads is one event with every time still known.
  void Add(Event E);
  const std::vector<Event> &All() const { return Events; }
  std::vector<Event> Of(EventKind Kind) const;
  void Clear() { Events.clear(); }
  // Back to the first Length events, the last of them as Last was (for a
  // debugger's checkpoints).
  void Truncate(size_t Length, const std::optional<Event> &Last) {
    Events.erase(Events.begin() + (std::ptrdiff_t)std::min(Length, Events.size()), Events.end());
    if (Last && !Events.empty()) {
      Events.back() = *Last;
    }
  }

private:
  std::vector<Event> Events;
};

} // namespace sim
