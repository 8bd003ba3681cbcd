// Names and one-line descriptions of trace events.
#include "sim/Trace.h"
#include "HexText.h"

#include <cstdio>

namespace sim {

// Every enumerator has a case, so "?" comes back only for a value outside the enum.
const char *EventKindName(EventKind Kind) {
  switch (Kind) {
  case EventKind::PortRead: return "port-read";
  case EventKind::PortWrite: return "port-write";
  case EventKind::PortWriteTagged: return "port-write-tagged";
  case EventKind::MmioRead: return "mmio-read";
  case EventKind::MmioWrite: return "mmio-write";
  case EventKind::MsrRead: return "msr-read";
  case EventKind::MsrWrite: return "msr-write";
  case EventKind::DebugRegWrite: return "debug-register-write";
  case EventKind::Cr4Write: return "cr4-write";
  case EventKind::PostCode: return "post-code";
  case EventKind::TokenRead: return "token-read";
  case EventKind::TokenWrite: return "token-write";
  case EventKind::PoolAllocated: return "pool-allocated";
  case EventKind::PoolFreed: return "pool-freed";
  case EventKind::ProtocolInstalled: return "protocol-installed";
  case EventKind::ProtocolLocated: return "protocol-located";
  case EventKind::EventCreated: return "event-created";
  case EventKind::EventSignalled: return "event-signalled";
  case EventKind::EventClosed: return "event-closed";
  case EventKind::NotifyRun: return "notify";
  case EventKind::Stall: return "stall";
  case EventKind::SetupItemHidden: return "setup-item-hidden";
  case EventKind::MacList: return "mac-list";
  case EventKind::DebugText: return "debug-text";
  case EventKind::SmmMessage: return "smm-message";
  case EventKind::PpiInstalled: return "ppi-installed";
  case EventKind::PpiCall: return "ppi-call";
  case EventKind::Reset: return "reset";
  case EventKind::Halt: return "halt";
  case EventKind::Note: return "note";
  case EventKind::Phase: return "phase";
  case EventKind::NotifyRegistered: return "notify-registered";
  case EventKind::UnexpectedCall: return "unexpected-call";
  case EventKind::ImageFault: return "image-fault";
  }
  return "?";
}

// Writes to ports and MSRs stay in a readable log. Device-memory writes count as detail, like
// every read and each protocol look-up.
bool IsDetail(EventKind Kind) {
  switch (Kind) {
  case EventKind::MmioWrite:
  case EventKind::PortRead:
  case EventKind::MmioRead:
  case EventKind::MsrRead:
  case EventKind::TokenRead:
  case EventKind::ProtocolLocated:
    return true;
  default:
    return false;
  }
}

namespace {
using text::Hex;
using text::HexBytes;

// Newline and carriage return become "\n" and "\r", and bytes 0x20 to 0x7E are kept as they are.
// Any other byte becomes \xHH, so 0x1B shows as "\x1B"; the 8-byte buffer holds those four
// characters and the terminator.
std::string Printable(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  for (uint8_t Byte : Bytes) {
    if (Byte == '\n') {
      Out += "\\n";
    } else if (Byte == '\r') {
      Out += "\\r";
    } else if (Byte >= 0x20 && Byte < 0x7F) {
      Out += (char)Byte;
    } else {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\x%02X", Byte);
      Out += Buffer;
    }
  }
  return Out;
}

} // namespace

// Only these four kinds can be merged by Trace::Add; MSR accesses, token reads and everything else
// always get an event of their own.
bool IsRepeatable(EventKind Kind) {
  switch (Kind) {
  case EventKind::PortRead:
  case EventKind::PortWrite:
  case EventKind::MmioRead:
  case EventKind::MmioWrite:
    return true;
  default:
    return false;
  }
}

// A merge needs every field equal to the last event's and a time no earlier than its last access.
// Take a run with TimeUs 100, LastTimeUs 120 and Count 3, so its step is 10. A repeat at 130 has
// step 10, and 20 == 10*2, so Count becomes 4 and LastTimeUs 130. A repeat at 135 has step 15, 20
// != 30, and it starts a new event. A run of one accepts any step, including 0.
void Trace::Add(Event E) {
  if (!Events.empty() && IsRepeatable(E.Kind)) {
    Event &Last = Events.back();
    if (Last.Kind == E.Kind && Last.A == E.A && Last.B == E.B && Last.Value == E.Value && Last.Width == E.Width &&
        Last.Text == E.Text && Last.Bytes == E.Bytes && E.TimeUs >= Last.LastTimeUs) {
      // The run stays evenly spaced, so the time of every access in it is
      // still known from the first, the last and the count.
      uint64_t Step = E.TimeUs - Last.LastTimeUs;
      bool Even = Last.Count == 1 || (Last.LastTimeUs - Last.TimeUs) == Step * (Last.Count - 1);
      if (Even) {
        Last.Count++;
        Last.LastTimeUs = E.TimeUs;
        return;
      }
    }
  }
  // A new event always starts a run of its own, whatever Count and LastTimeUs the caller put in
  // it.
  E.Count = 1;
  E.LastTimeUs = E.TimeUs;
  Events.push_back(std::move(E));
}

// Three repeats at the same time give " (x3)". The same repeats at 100, 110 and 120 give " (x3,
// the last at 120 us)".
std::string Describe(const Event &E) {
  std::string Line = DescribeOne(E);
  if (E.Count > 1) {
    Line += " (x" + std::to_string(E.Count);
    if (E.LastTimeUs != E.TimeUs) {
      Line += ", the last at " + std::to_string(E.LastTimeUs) + " us";
    }
    Line += ")";
  }
  return Line;
}

std::string DescribeOne(const Event &E) {
  switch (E.Kind) {
  case EventKind::PortRead:
    return "in  port " + Hex(E.A, 4) + " (" + std::to_string(E.Width * 8) + "-bit) = " + Hex(E.Value);
  case EventKind::PortWrite:
    return "out port " + Hex(E.A, 4) + " (" + std::to_string(E.Width * 8) + "-bit) <- " + Hex(E.Value);
  case EventKind::PortWriteTagged:
    // EAX is the address of the text; one outside board RAM (the firmware's
    // stack) is not shown, since it moves from run to run.
    return "trap write EDX=" + Hex(E.A, 8) + " EAX=" + (E.Value == ~0ull ? "(outside board RAM)" : Hex(E.Value, 8)) +
           " EBX=" + Hex(E.B, 8);
  case EventKind::MmioRead:
    return "load  " + Hex(E.A, 8) + " (" + std::to_string(E.Width * 8) + "-bit) = " + Hex(E.Value);
  case EventKind::MmioWrite:
    return "store " + Hex(E.A, 8) + " (" + std::to_string(E.Width * 8) + "-bit) <- " + Hex(E.Value);
  case EventKind::MsrRead:
    return "rdmsr " + Hex(E.A, 8) + " = " + Hex(E.Value);
  case EventKind::MsrWrite:
    return "wrmsr " + Hex(E.A, 8) + " <- " + Hex(E.Value);
  case EventKind::DebugRegWrite:
    return "DR" + std::to_string(E.A) + " <- " + Hex(E.Value);
  case EventKind::Cr4Write:
    return "CR4 <- " + Hex(E.Value);
  case EventKind::PostCode:
    // The digit count is twice the width, so a 1-byte post code prints two hex digits.
    return "post code " + Hex(E.Value, (int)E.Width * 2) + " on port " + Hex(E.A, 2);
  case EventKind::TokenRead:
    return "token " + std::to_string(E.A) + " read: " + Hex(E.Value);
  case EventKind::TokenWrite:
    return "token " + std::to_string(E.A) + " (" + std::to_string(E.Width * 8) + "-bit) <- " + Hex(E.Value) +
           (E.Text.empty() ? "" : " by " + E.Text);
  case EventKind::PoolAllocated:
    // Width is set only in a reconciled trace, where PEI sizes count words.
    return "pool " + Hex(E.A) + ", " + std::to_string(E.B) +
           (E.Width != 0 ? " pointer-sized words of " : " bytes of ") +
           (E.Value == 6 ? "runtime services data" : E.Value == 4 ? "boot services data" : "type " + std::to_string(E.Value));
  case EventKind::PoolFreed:
    return "pool " + Hex(E.A) + " freed";
  case EventKind::ProtocolInstalled:
    // The status is shown only when it is nonzero; a successful installation prints none.
    return "protocol " + E.Text + " installed" + (E.Value == 0 ? "" : " (status " + Hex(E.Value) + ")");
  case EventKind::ProtocolLocated:
    // Every nonzero Value reads "not found", whatever the status was.
    return "locate " + E.Text + (E.Value == 0 ? ": found" : ": not found");
  case EventKind::EventCreated:
    return "event #" + std::to_string(E.A) + " created: " + E.Text;
  case EventKind::EventSignalled:
    return "event #" + std::to_string(E.A) + " signalled";
  case EventKind::EventClosed:
    return "event #" + std::to_string(E.A) + " closed";
  case EventKind::NotifyRun:
    return "notify of event #" + std::to_string(E.A) + " runs" + (E.Text.empty() ? "" : ": " + E.Text);
  case EventKind::Stall:
    return "stall " + std::to_string(E.Value) + " us";
  case EventKind::SetupItemHidden:
    return "Setup item " + std::to_string(E.Value) + " hidden";
  case EventKind::MacList:
    return E.Text + ": " + HexBytes(E.Bytes);
  case EventKind::DebugText:
    return "[" + E.Text + "] " + Printable(E.Bytes);
  case EventKind::SmmMessage:
    return "SMM message (" + std::to_string(E.Bytes.size()) + " bytes): " + HexBytes(E.Bytes);
  case EventKind::PpiInstalled:
    return "PPI " + E.Text + " installed";
  case EventKind::PpiCall:
    return E.Text;
  case EventKind::Reset:
    return "reset";
  // Bytes are read 4 at a time, little endian: 78 56 34 12 gives 12345678. A tail shorter than 4
  // bytes is dropped. The top byte is cast to uint32_t before the shift by 24 so the shift is not
  // done in signed int.
  case EventKind::Halt: {
    std::string Out = "halted with code " + Hex(E.Value, 0) + ", display values";
    for (size_t Index = 0; Index + 4 <= E.Bytes.size(); Index += 4) {
      uint32_t Word = E.Bytes[Index] | E.Bytes[Index + 1] << 8 | E.Bytes[Index + 2] << 16 |
                      (uint32_t)E.Bytes[Index + 3] << 24;
      Out += " " + Hex(Word, 8);
    }
    return Out;
  }
  case EventKind::Note:
    return E.Text;
  case EventKind::Phase:
    return "phase: " + E.Text;
  case EventKind::NotifyRegistered:
    return "event #" + std::to_string(E.A) + " awaits installations of " + E.Text;
  case EventKind::UnexpectedCall:
    return "unexpected call of " + E.Text + ": the board does not serve it (EFI_UNSUPPORTED)";
  case EventKind::ImageFault:
    return "image fault: " + E.Text;
  }
  return "?";
}

// The matching events are copied in order; a merged run of repeats is still one event here, with
// its Count.
std::vector<Event> Trace::Of(EventKind Kind) const {
  std::vector<Event> Out;
  for (const Event &E : Events) {
    if (E.Kind == Kind) {
      Out.push_back(E);
    }
  }
  return Out;
}

} // namespace sim
