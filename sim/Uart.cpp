// The virtual board's 16550 UART model.
#include "sim/Uart.h"

namespace sim {

// The checkpoint holds everything except the bytes of Sent. A restore shrinks Sent to the saved
// count and never grows it, because min keeps it as it is when it is already shorter.
Uart16550::Uart16550(Board &B, std::string ChannelName, unsigned RegisterStride)
    : Name(std::move(ChannelName)), Stride(RegisterStride), Owner(B) {
  // Its state for a debugger's checkpoints; the bytes sent only grow, and
  // are kept by their count.
  struct Saved {
    std::string Name;
    uint64_t Base;
    LineStatusScript Thre, Temt;
    std::optional<uint64_t> StuckAfterBytes;
    size_t SentCount;
    unsigned LsrReads;
    std::vector<uint8_t> Pending;
    unsigned ReadsSinceWrite;
  };
  Owner.Keep(Board::KeptPart{
      [this] {
        return std::shared_ptr<const void>(std::make_shared<Saved>(
            Saved{Name, Base, Thre, Temt, StuckAfterBytes, Sent.size(), LsrReads, Pending, ReadsSinceWrite}));
      },
      [this](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        Name = S.Name;
        Base = S.Base;
        Thre = S.Thre;
        Temt = S.Temt;
        StuckAfterBytes = S.StuckAfterBytes;
        Sent.resize(std::min(Sent.size(), S.SentCount));
        LsrReads = S.LsrReads;
        Pending = S.Pending;
        ReadsSinceWrite = S.ReadsSinceWrite;
      },
      [](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        // The size reported for a checkpoint is the Saved object plus the heap capacity of its
        // name and pending bytes.
        return sizeof S + S.Name.capacity() + S.Pending.capacity();
      }});
  PortDevice::StateKept = true;
  MmioDevice::StateKept = true;
}

// AfterReads shows the bit only when the reads since the last write exceed Script.Reads. With
// Reads = 2, the third LSR read after a write is the first to show it.
bool Uart16550::Satisfied(const LineStatusScript &Script) const {
  switch (Script.How) {
  case LineStatusScript::Mode::Ready: return true;
  case LineStatusScript::Mode::Never: return false;
  case LineStatusScript::Mode::AfterReads: return ReadsSinceWrite > Script.Reads;
  }
  return false;
}

// Only the line status register at kLsr scaled by Stride answers. Other offsets read 0 and leave
// the counters alone. Once Sent reaches StuckAfterBytes, the LSR reads 0 but still counts its
// reads.
uint8_t Uart16550::ReadRegister(uint64_t Offset) {
  if (Offset != kLsr * Stride) {
    return 0;
  }
  LsrReads++;
  ReadsSinceWrite++;
  if (StuckAfterBytes && Sent.size() >= *StuckAfterBytes) {
    return 0;
  }
  return (Satisfied(Thre) ? kThre : 0) | (Satisfied(Temt) ? kTemt : 0);
}

// Each byte written goes to Sent and to Pending and resets ReadsSinceWrite, so an AfterReads
// script starts over for every byte. A newline ends the line and flushes it.
void Uart16550::WriteRegister(uint64_t Offset, uint8_t Value) {
  if (Offset != kThr) {
    return;
  }
  Sent.push_back(Value);
  Pending.push_back(Value);
  ReadsSinceWrite = 0;
  if (Value == '\n') {
    Flush();
  }
}

// The pending bytes become one DebugText event under the channel's name, with the newline kept.
// Nothing pending makes no event. clear() leaves Pending empty after the move.
void Uart16550::Flush() {
  if (Pending.empty()) {
    return;
  }
  Event E{EventKind::DebugText};
  E.Text = Name;
  E.Bytes = std::move(Pending);
  Pending.clear();
  Owner.Record(std::move(E));
}

// The width is ignored, and a write keeps only its low byte; port and memory accesses both reduce
// to an offset from Base.
uint32_t Uart16550::Read(uint16_t Port, unsigned Width) { return ReadRegister((uint64_t)(Port - Base)); }
void Uart16550::Write(uint16_t Port, unsigned Width, uint32_t Value) {
  WriteRegister((uint64_t)(Port - Base), (uint8_t)Value);
}
uint32_t Uart16550::Read(uint64_t Address, unsigned Width) { return ReadRegister(Address - Base); }
void Uart16550::Write(uint64_t Address, unsigned Width, uint32_t Value) {
  WriteRegister(Address - Base, (uint8_t)Value);
}

} // namespace sim
