// Fatal error display: 0xDEAD and the code cycle through the post-code port,
// one byte per step, so that both a two-digit and a four-digit display show
// them as a marquee.
#include "dxe/debug/FatalErrorHalt.h"

#include "Seam.h"
#include "dxe/access/Access.h"

namespace {
constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT16 kPostCodeWordPort = 0xE0;
constexpr UINT32 kPStateStatusMsr = 0xC0010063;
constexpr UINT32 kPStateDefinitionMsr = 0xC0010064;
constexpr UINT64 kStepMicroseconds = 2500000;

UINT64 RotateLeft(UINT64 Value, unsigned Bits) { return (Value << Bits) | (Value >> (64 - Bits)); }
} // namespace

UINT16 QueryDebugAgent(UINT32 Code) { return CpuQueryDebugAgent(Code); }

VOID FatalDisplayStepDelay() {
  // Recomputed for every step, so that a P-state change takes effect at once.
  UINT64 PState = CpuReadMsr(kPStateStatusMsr) & 0x7;
  UINT64 Definition = CpuReadMsr(kPStateDefinitionMsr + (UINT32)PState);
  UINT64 Start = ReadTimeStamp();
  UINT64 Fid = Definition & 0xFF;
  UINT64 Divisor = (Definition >> 8) & 0x3F;
  if (Divisor == 0) {
    Divisor = 1;
  }
  UINT64 Ticks = ((Fid * 200000000) / Divisor) * kStepMicroseconds / 1000000;
  while (ReadTimeStamp() <= Start + Ticks) {
    SpinPause();
  }
}

BOOLEAN FatalErrorHalt(UINT32 Code) {
  IoWrite16(kPostCodeWordPort, 0xDEAD);
  IoWrite32(kPostCodePort, Code);
  if (QueryDebugAgent(Code) != 0) {
    return FALSE;
  }
  UINT64 Display = (0xDEADULL << 48) | ((UINT64)Code << 16);
  for (;;) {
    for (int Step = 0; Step < 6; Step++) {
      Display = RotateLeft(Display, 8);
      IoWrite32(kPostCodePort, (UINT32)Display);
      FatalDisplayStepDelay();
    }
    Display = RotateLeft(Display, 16);
  }
}
