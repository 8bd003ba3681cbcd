// A 16550-compatible UART of the virtual board, on I/O ports or in device
// memory. The transmitter's line status is scripted (always ready, never
// ready, ready after N status reads), separately for THRE and TEMT; every byte
// sent is kept, and each line of text becomes a DebugText trace event.
#pragma once

#include "sim/Board.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct LineStatusScript {
  enum class Mode { Ready, Never, AfterReads } How = Mode::Ready;
  // AfterReads: the bit reads clear this many times after each byte written
  // (and at power-on), then set.
  unsigned Reads = 0;
};

class Uart16550 : public PortDevice, public MmioDevice {
public:
  // Stride is the distance between registers: 1 on I/O ports, 4 in memory.
  Uart16550(Board &Owner, std::string Name, unsigned Stride);

  std::string Name; // the channel name shown with the text
  uint64_t Base = 0;
  unsigned Stride;
  LineStatusScript Thre;
  LineStatusScript Temt;
  // After this many bytes the transmitter stops: both bits read clear forever.
  std::optional<uint64_t> StuckAfterBytes;

  std::vector<uint8_t> Sent; // every byte written to THR, in order
  unsigned LsrReads = 0;     // line status reads so far

  // Records the text not yet ended by a line feed.
  void Flush();
  // Starts the line-status script afresh, as if the UART had just sent a byte.
  void RestartScript() {
    ReadsSinceWrite = 0;
    LsrReads = 0;
  }

  uint32_t Read(uint16_t Port, unsigned Width) override;
  void Write(uint16_t Port, unsigned Width, uint32_t Value) override;
  uint32_t Read(uint64_t Address, unsigned Width) override;
  void Write(uint64_t Address, unsigned Width, uint32_t Value) override;

  static constexpr unsigned kThr = 0;
  static constexpr unsigned kLsr = 5;
  static constexpr uint8_t kThre = 0x20;
  static constexpr uint8_t kTemt = 0x40;

private:
  uint8_t ReadRegister(uint64_t Offset);
  void WriteRegister(uint64_t Offset, uint8_t Value);
  bool Satisfied(const LineStatusScript &Script) const;

  Board &Owner;
  std::vector<uint8_t> Pending;
  unsigned ReadsSinceWrite = 0;
};

} // namespace sim
