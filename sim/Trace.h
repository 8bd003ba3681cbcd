// The trace of a virtual board: every observable effect of the firmware, in
// order, as typed events. Tests assert on it; the CLI prints it.
#pragma once

#include <cstdint>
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
  Note,              // Text = free text from the board (boot start, phase change)
  NotifyRegistered,  // A = event id, Text = GUID name of the protocol it awaits
  UnexpectedCall,    // Text = the service slot the firmware called but the board does not serve
  ImageFault,        // Text = what the image did wrong, A = instruction address, B = data address
};

struct Event {
  EventKind Kind;
  uint64_t TimeUs = 0; // virtual time when the event happened
  uint64_t A = 0;
  uint64_t B = 0;
  uint64_t Value = 0;
  unsigned Width = 0; // bytes
  std::string Text;
  std::vector<uint8_t> Bytes;
};

const char *EventKindName(EventKind Kind);

// One line of text for an event, as the CLI prints it.
std::string Describe(const Event &E);

class Trace {
public:
  void Add(Event E) { Events.push_back(std::move(E)); }
  const std::vector<Event> &All() const { return Events; }
  std::vector<Event> Of(EventKind Kind) const;
  void Clear() { Events.clear(); }

private:
  std::vector<Event> Events;
};

} // namespace sim
