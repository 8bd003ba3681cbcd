// Strap detection: when the board I2C PPI is installed, the module has the
// BMC let go of the I2C multiplexer, selects the multiplexer's channel 4
// itself, reads the two strap bytes behind it and publishes the strap fields
// as PCD tokens for the DXE phase.
#include "pei/BoardConfigPei.h"

#include "BoardGuids.h"
#include "PcdTokens.h"

namespace {

constexpr UINT8 kStrapBus = 5;
constexpr UINT8 kMuxAddress = 0x71;       // 7-bit address of the multiplexer
constexpr UINT8 kMuxChannel4 = 0x10;      // channel-select bit of channel 4
constexpr UINT8 kStrapDeviceA = 0x39;
constexpr UINT8 kStrapDeviceB = 0x3A;

// IPMI Master Write-Read through the BMC: on private bus 2, write 0x00 to the
// multiplexer (8-bit address 0xE2) and read one byte back.
constexpr UINT8 kNetFnApp = 0x06;
constexpr UINT8 kCmdMasterWriteRead = 0x52;
constexpr UINT8 kBmcResponseRoom = 10;
constexpr UINT8 kBmcAttempts = 10;
constexpr UINTN kBmcRetryStallUs = 100000;

// Board identifier: the low nibble of strap byte A in reverse bit order.
UINT8 BoardIdFromStrapA(UINT8 A) {
  return (UINT8)(((A & 0x01) << 3) | ((A & 0x02) << 1) | ((A & 0x04) >> 1) | ((A & 0x08) >> 3));
}

// Token 441: strap byte A bit 4 into bit 1 and bit 5 into bit 0.
UINT8 Strap441FromStrapA(UINT8 A) { return (UINT8)(((A >> 4) & 0x01) << 1 | ((A >> 5) & 0x01)); }

} // namespace

EFI_STATUS EFIAPI DetectBoardStraps(EFI_PEI_SERVICES **PeiServicesIn, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    VOID *Ppi) {
  const EFI_PEI_SERVICES **PeiServices = (const EFI_PEI_SERVICES **)PeiServicesIn;

  VOID *Smbus = NULL;
  EFI_PEI_STALL_PPI *Stall = NULL;
  BmcTransportPpi *Bmc = NULL;
  EFI_STATUS Status = LocatePeiPpi(PeiServices, &gEfiPeiSmbus2PpiGuid, &Smbus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LocatePeiPpi(PeiServices, &gEfiPeiStallPpiGuid, (VOID **)&Stall);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LocatePeiPpi(PeiServices, &gBmcTransportPpiGuid, (VOID **)&Bmc);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Ask the BMC to switch the multiplexer off before the host drives the
  // bus. The request is retried for about a second; whatever the outcome,
  // detection goes on.
  UINT8 Request[4] = {0x05, 0xE2, 0x01, 0x00};
  UINT8 Response[kBmcResponseRoom];
  UINT8 ResponseSize;
  for (UINT8 Attempt = 0; Attempt < kBmcAttempts; Attempt++) {
    // Every attempt offers the whole buffer: a failed attempt may have left
    // a smaller count behind, which would leave the next one no room.
    ResponseSize = kBmcResponseRoom;
    Status = Bmc->SendCommand(Bmc, kNetFnApp, 0, kCmdMasterWriteRead, Request, sizeof Request, Response,
                              &ResponseSize);
    if (!EFI_ERROR(Status) && ResponseSize == 1) {
      break;
    }
    Stall->Stall(PeiServices, Stall, kBmcRetryStallUs);
  }

  BoardI2cPpi *I2c = NULL;
  Status = LocatePeiPpi(PeiServices, &gBoardI2cPpiGuid, (VOID **)&I2c);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = I2c->Write(PeiServices, kStrapBus, kMuxAddress, 0, kMuxChannel4);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Token 441 comes from strap byte A; when A cannot be read it has no source,
  // so it is left as the platform set it rather than given a made-up value.
  BOOLEAN HaveStrapA = FALSE;
  UINT8 Strap441 = 0;
  UINT8 A = 0;
  Status = I2c->Read(PeiServices, kStrapBus, kStrapDeviceA, 0, &A);
  if (!EFI_ERROR(Status)) {
    HaveStrapA = TRUE;
    Strap441 = Strap441FromStrapA(A);
    SetPcd8(PcdBoardId, BoardIdFromStrapA(A));
  }

  UINT8 B = 0;
  Status = I2c->Read(PeiServices, kStrapBus, kStrapDeviceB, 0, &B);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SetPcd8(PcdStrap444, (UINT8)(B & 0x07));
  SetPcd8(PcdStrap445, (UINT8)((B >> 3) & 0x07));
  SetPcd8(PcdStrap440, (UINT8)(B >> 6));
  if (HaveStrapA) {
    SetPcd8(PcdStrap441, Strap441);
  }
  return Status;
}
