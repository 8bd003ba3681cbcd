// The serial debug channels. Neither programs the UART: earlier firmware has
// set baud rate and line format, these only wait for room and send.
#include "dxe/debug/SerialChannels.h"

#include "Seam.h"
#include "dxe/access/Access.h"
#include "dxe/debug/DebugSettings.h"

namespace {
// Polls the legacy UART's line status until all bits of Bits are set.
BOOLEAN WaitLegacyLineStatus(UINT8 Bits) {
  for (UINTN Read = 0; Read < kLegacySerialMaxLsrReads; Read++) {
    if ((IoRead8(kLegacySerialLsr) & Bits) == Bits) {
      return TRUE;
    }
  }
  return FALSE;
}

// One 8-bit access to a register of the UART at the build-time base: an I/O
// port for bases up to 0xFFFF, device memory above.
UINT8 SerialReadRegister(UINTN IoOffset, UINTN MmioOffset) {
  UINT64 Base = mDebugSettings.SerialPortBase;
  UINT8 Value = 0;
  if (Base <= kSerialLastIoBase) {
    PortReadWidth(AccessWidth8, (UINTN)(Base + IoOffset), &Value);
  } else {
    MemReadWidth(AccessWidth8, (UINTN)(Base + MmioOffset), &Value);
  }
  return Value;
}

VOID SerialWriteThr(UINT8 Value) {
  UINT64 Base = mDebugSettings.SerialPortBase;
  if (Base <= kSerialLastIoBase) {
    PortWriteWidth(AccessWidth8, (UINTN)Base, &Value);
  } else {
    MemWriteWidth(AccessWidth8, (UINTN)Base, &Value);
  }
}
} // namespace

UINTN LegacySerialWrite(const UINT8 *Text, UINTN Length) {
  if (Text == NULL) {
    return 0;
  }
  if (Length == 0) {
    // An empty write only lets the transmitter drain.
    WaitLegacyLineStatus(kLsrThre | kLsrTemt);
    return 0;
  }
  UINTN Sent = 0;
  while (Sent < Length) {
    if (!WaitLegacyLineStatus(kLsrTemt)) {
      return 0;
    }
    // The FIFO holds 16 bytes once the transmitter is empty.
    for (UINTN Burst = 0; Burst < kLegacySerialBurst && Sent < Length; Burst++) {
      IoWrite8(kLegacySerialThr, Text[Sent++]);
    }
  }
  return Length;
}

VOID LegacySerialChannelWrite(const CHAR8 *Text, UINTN Length) { LegacySerialWrite((const UINT8 *)Text, Length); }

BOOLEAN SerialPutChar(UINT8 Character) {
  BOOLEAN Ready = FALSE;
  for (UINTN Read = 0; Read < kSerialMaxLsrReads; Read++) {
    if ((SerialReadRegister(kSerialIoLsrOffset, kSerialMmioLsrOffset) & kLsrThre) != 0) {
      Ready = TRUE;
      break;
    }
  }
  if (!Ready) {
    return FALSE;
  }
  SerialWriteThr(Character);
  return TRUE;
}

VOID SerialWrite(const CHAR8 *Text, UINTN Length) {
  if (Text == NULL) {
    return;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8 Character = (UINT8)Text[Index];
    if (Character == '\n') {
      SerialPutChar('\r');
    }
    SerialPutChar(Character);
  }
}
