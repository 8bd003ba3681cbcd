// The debug-output parts of the virtual board: the two UARTs, decoders that
// turn post-code frames and debug-trap writes into readable DebugText events,
// and the build-time settings that the board loads into the driver's image
// (the patchable DebugSettings record). Board files describe them under the
// "debug" key.
#pragma once

#include "dxe/debug/DebugSettings.h"
#include "sim/Board.h"
#include "sim/Description.h"
#include "sim/Uart.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// Where a board's memory-mapped UART sits unless its file says otherwise.
constexpr uint64_t kDefaultMmioUartBase = 0xFEDC9000;

// Collects the bytes of one post-code frame (start marker, bytes, end marker)
// and records them as text.
class PostCodeDecoder : public PortDevice {
public:
  explicit PostCodeDecoder(Board &B) : Owner(B) {
    Owner.Keep(Collecting, Text);
    StateKept = true;
  }
  uint32_t Read(uint16_t Port, unsigned Width) override;
  void Write(uint16_t Port, unsigned Width, uint32_t Value) override;

private:
  Board &Owner;
  bool Collecting = false;
  std::vector<uint8_t> Text;
};

// Reads the text that a trap write on port 0x99CC points at (EAX = address,
// EBX = length) when it lies in board RAM.
class DebugTrapDecoder : public PortDevice {
public:
  explicit DebugTrapDecoder(Board &B) : Owner(B) { StateKept = true; } // it keeps no state
  uint32_t Read(uint16_t Port, unsigned Width) override;
  void Write(uint16_t Port, unsigned Width, uint32_t Value) override;

private:
  Board &Owner;
};

class DebugParts {
public:
  explicit DebugParts(Board &B);

  Uart16550 IoUart;   // the UART at I/O 0x3F8
  Uart16550 MmioUart; // the memory-mapped UART, registers 4 bytes apart
  PostCodeDecoder PostCode;
  DebugTrapDecoder Trap;

  // The settings the driver's image is patched with when it is loaded; the
  // image's own values when empty.
  std::optional<DebugSettings> Settings;

  void MapMmioUart(uint64_t Base);
  // Records text that no line feed has ended yet.
  void FlushText();

private:
  Board &Owner;
};

// The board's debug parts, made and mapped on first use.
DebugParts &DebugPartsOf(Board &B);

// Puts the image's own settings back into the driver (a fresh image load).
void ResetDebugSettings();
// Writes a whole settings record into the driver's copy.
void StoreDebugSettings(const DebugSettings &Settings);
// Maps the devices that the board's settings patch points at and returns the
// patch, or nullptr when the image keeps its own settings.
const DebugSettings *MapDebugSettings(Board &B);
// The same for host-compiled firmware: loads the patch into the driver.
void LoadDebugSettings(Board &B);

// The "debug" section of a board file: checked at parse time, applied with
// the rest of the description.
void ParseDebugSection(const JsonReader &R, const nlohmann::json &Node, const std::string &Path,
                       BoardDescription &D);
void ApplyDebugDescription(const BoardDescription &D, Board &B);

// The payload of a shared debug-trap buffer (heap buffer 0xA014).
std::vector<uint8_t> DebugTrapBufferPayload(uint16_t Capacity, uint16_t Used, uint8_t OutputEnabled,
                                            uint8_t Buffered, uint64_t LevelMask,
                                            uint32_t Signature = 0xDB1099CC);

} // namespace sim
