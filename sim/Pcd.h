// The PCD database of the virtual board: one token store, read and written
// through the DXE protocol and the PEI PPI, so that what PEI writes is what
// DXE reads.
#pragma once

#include "uefi/Pcd.h"

#include <cstdint>
#include <map>

namespace sim {

class Board;

class PcdStore {
public:
  explicit PcdStore(Board &Owner);

  // Tokens that nobody wrote read as 0, the platform default of every token.
  uint64_t Get(uint64_t Token) const;
  // Stores without tracing: board set-up, not firmware.
  void Preset(uint64_t Token, uint64_t Value) { Values[Token] = Value; }
  bool Has(uint64_t Token) const { return Values.count(Token) != 0; }

  // Firmware accesses, traced. Phase names the writer ("PEI" or "DXE").
  uint64_t Read(uint64_t Token, unsigned Width);
  void Write(uint64_t Token, unsigned Width, uint64_t Value, const char *Phase);

  PCD_PROTOCOL Protocol; // the DXE protocol's interface (InstallPcdProtocolNow installs it)
  PCD_PPI Ppi;           // the PEI PPI's interface (same member order)

  // Hands the tokens' values to Keep (Board::Keep).
  template <typename F> void KeepState(F &&Keep) { Keep(Values); }

private:
  Board &Owner;
  std::map<uint64_t, uint64_t> Values;
};

// Installs the PCD protocol on the board, as the firmware's way of running
// finds it.
void InstallPcdProtocolNow(Board &B);

} // namespace sim
