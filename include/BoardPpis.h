// The platform's own PPIs that the PEI module calls or installs: the BMC
// transport, the board I2C bus, the channel table and channel program PPIs,
// and the board hooks PPI that the module offers to other PEI modules. Only
// the members the module uses are typed; the others are opaque pointer-sized
// slots that keep the typed ones at their fixed offsets.
#pragma once

#include "uefi/Pei.h"

// ---- BMC transport ------------------------------------------------------------
struct BmcTransportPpi;
// Sends one IPMI request and waits for the answer. ResponseSize is in/out: the
// room in ResponseData on the way in, the bytes returned on the way out.
typedef EFI_STATUS(EFIAPI *BMC_TRANSPORT_SEND_COMMAND)(BmcTransportPpi *This, UINT8 NetFunction, UINT8 Lun,
                                                       UINT8 Command, UINT8 *RequestData, UINT8 RequestSize,
                                                       UINT8 *ResponseData, UINT8 *ResponseSize);
struct BmcTransportPpi {
  EFI_PEI_UNUSED_SLOT Reserved[3];
  BMC_TRANSPORT_SEND_COMMAND SendCommand;
};

// ---- Board I2C bus --------------------------------------------------------------
// Addresses are 7-bit device addresses.
typedef EFI_STATUS(EFIAPI *BOARD_I2C_WRITE)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Address,
                                            UINT8 Register, UINT8 Value);
typedef EFI_STATUS(EFIAPI *BOARD_I2C_READ)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Address,
                                           UINT8 Register, UINT8 *Value);
struct BoardI2cPpi {
  EFI_PEI_UNUSED_SLOT Reserved;
  BOARD_I2C_WRITE Write;
  BOARD_I2C_READ Read;
};

// ---- Channel tables -------------------------------------------------------------
// Multiplexer addresses here are in 8-bit form (7-bit address shifted left).
constexpr UINTN kChannelTableSize = 60;

typedef EFI_STATUS(EFIAPI *CHANNEL_TABLE_FILL)(UINT8 *Table1, UINT8 *Table2, UINT8 *Table3);
typedef EFI_STATUS(EFIAPI *CHANNEL_TABLE_ASSIGN)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                                                 UINT8 MuxAddress, UINT8 Channel, UINTN TokenNumber);
struct ChannelTablePpi {
  EFI_PEI_UNUSED_SLOT Reserved;
  CHANNEL_TABLE_FILL FillTables;
  CHANNEL_TABLE_ASSIGN AssignChannel;
};

typedef EFI_STATUS(EFIAPI *CHANNEL_PROGRAM)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 MuxAddress,
                                            UINT8 Channel, UINT8 *Table, UINTN Count);
struct ChannelProgramPpi {
  CHANNEL_PROGRAM Program;
};

// ---- Board hooks PPI --------------------------------------------------------------
typedef BOOLEAN(EFIAPI *PEI_BOARD_HOOK_BOOLEAN)(VOID);
typedef EFI_STATUS(EFIAPI *PEI_BOARD_HOOK_RECORD)(VOID *Unused1, VOID *Unused2, UINT8 *Record, UINT8 *Flag);

// Ten slots; slots 1, 2 and 5 to 9 are empty.
struct BoardHooksPpi {
  PEI_BOARD_HOOK_BOOLEAN Slot0;
  VOID *Slot1;
  VOID *Slot2;
  PEI_BOARD_HOOK_RECORD Slot3;
  PEI_BOARD_HOOK_BOOLEAN Slot4;
  VOID *Slot5to9[5];
};

#if !defined(__x86_64__)
static_assert(__builtin_offsetof(BmcTransportPpi, SendCommand) == 12, "BMC transport member");
static_assert(__builtin_offsetof(BoardI2cPpi, Write) == 4, "I2C write member");
static_assert(__builtin_offsetof(BoardI2cPpi, Read) == 8, "I2C read member");
static_assert(__builtin_offsetof(ChannelTablePpi, FillTables) == 4, "channel table fill member");
static_assert(__builtin_offsetof(ChannelTablePpi, AssignChannel) == 8, "channel table assign member");
static_assert(__builtin_offsetof(ChannelProgramPpi, Program) == 0, "channel program member");
static_assert(sizeof(BoardHooksPpi) == 40, "ten slots");
static_assert(__builtin_offsetof(BoardHooksPpi, Slot3) == 12, "slot 3");
static_assert(__builtin_offsetof(BoardHooksPpi, Slot4) == 16, "slot 4");
#endif
static_assert(sizeof(BoardHooksPpi) == 10 * sizeof(UINTN), "ten pointer-sized slots");
