// Channel table hand-off: when the channel program PPI is installed, the
// module clears the SMBus device at 0x74, lets the channel table PPI prepare
// the tables of multiplexer channels 2 and 4, hands them to the channel
// program PPI and finally switches the multiplexer off again.
#include "pei/BoardConfigPei.h"

#include "BoardGuids.h"
#include "PcdTokens.h"

namespace {

constexpr UINT8 kBus = 5;
constexpr UINT8 kMuxAddress8Bit = 0xE2; // the multiplexer at 0x71, 8-bit form
constexpr UINT8 kMuxAddress = 0x71;
constexpr UINT8 kSmbusDevice = 0x74;
constexpr UINTN kProgramCount = 5;

VOID ClearTable(UINT8 *Table) {
  for (UINTN Index = 0; Index < kChannelTableSize; Index++) {
    Table[Index] = 0;
  }
}

} // namespace

EFI_STATUS EFIAPI HandOffChannelTables(EFI_PEI_SERVICES **PeiServicesIn, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       VOID *Ppi) {
  const EFI_PEI_SERVICES **PeiServices = (const EFI_PEI_SERVICES **)PeiServicesIn;

  EFI_PEI_SMBUS2_PPI *Smbus = NULL;
  if (EFI_ERROR(LocatePeiPpi(PeiServices, &gEfiPeiSmbus2PpiGuid, (VOID **)&Smbus))) {
    return EFI_SUCCESS;
  }
  EFI_SMBUS_DEVICE_ADDRESS Device = {};
  Device.SmbusDeviceAddress = kSmbusDevice;
  UINTN Length = 1;
  UINT8 Data = 0x00;
  Smbus->Execute(Smbus, Device, 0x00, EfiSmbusWriteByte, FALSE, &Length, &Data);

  BoardI2cPpi *I2c = NULL;
  EFI_STATUS I2cStatus = LocatePeiPpi(PeiServices, &gBoardI2cPpiGuid, (VOID **)&I2c);

  ChannelTablePpi *Tables = NULL;
  if (EFI_ERROR(LocatePeiPpi(PeiServices, &gChannelTablePpiGuid, (VOID **)&Tables))) {
    return EFI_SUCCESS;
  }
  Tables->AssignChannel(PeiServices, kBus, kMuxAddress8Bit, 2, PcdStrap440);
  Tables->AssignChannel(PeiServices, kBus, kMuxAddress8Bit, 4, PcdStrap441);

  // Cleared first, so that a table the PPI leaves unfilled is handed on as
  // zeros rather than as whatever the stack held.
  UINT8 Table1[kChannelTableSize];
  UINT8 Table2[kChannelTableSize];
  UINT8 Table3[kChannelTableSize];
  ClearTable(Table1);
  ClearTable(Table2);
  ClearTable(Table3);
  Tables->FillTables(Table1, Table2, Table3);

  ChannelProgramPpi *Program = NULL;
  if (!EFI_ERROR(LocatePeiPpi(PeiServices, &gChannelProgramPpiGuid, (VOID **)&Program))) {
    Program->Program(PeiServices, kBus, kMuxAddress8Bit, 2, Table1, kProgramCount);
    Program->Program(PeiServices, kBus, kMuxAddress8Bit, 4, Table2, kProgramCount);
  }

  if (!EFI_ERROR(I2cStatus)) {
    I2c->Write(PeiServices, kBus, kMuxAddress, 0, 0x00);
  }
  return EFI_SUCCESS;
}
