// The two serial debug channels: the legacy UART at I/O 0x3F8, written in
// bursts of 16 after the transmitter drains, and the UART at the build-time
// base (I/O port or memory-mapped), written one character at a time with line
// feeds expanded to carriage return and line feed.
#pragma once

#include "uefi/Base.h"

constexpr UINT16 kLegacySerialThr = 0x3F8;
constexpr UINT16 kLegacySerialLsr = 0x3FD;
constexpr UINT8 kLsrThre = 0x20; // transmit holding register empty
constexpr UINT8 kLsrTemt = 0x40; // transmitter empty
constexpr UINTN kLegacySerialMaxLsrReads = 65535;
constexpr UINTN kLegacySerialBurst = 16;
constexpr UINTN kSerialMaxLsrReads = 2000;
constexpr UINTN kSerialIoLsrOffset = 5;
constexpr UINTN kSerialMmioLsrOffset = 0x14; // registers 4 bytes apart
constexpr UINT64 kSerialLastIoBase = 0xFFFF;

UINTN LegacySerialWrite(const UINT8 *Text, UINTN Length);
// The channel table's Write slot for LegacySerialWrite.
VOID LegacySerialChannelWrite(const CHAR8 *Text, UINTN Length);

VOID SerialWrite(const CHAR8 *Text, UINTN Length);
BOOLEAN SerialPutChar(UINT8 Character);
