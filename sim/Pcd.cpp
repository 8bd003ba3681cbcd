// The token store and the native PCD protocol and PPI tables over it.
#include "sim/Pcd.h"
#include "sim/Board.h"

#include "BoardGuids.h"

namespace sim {
namespace {
// Width is in bytes, and 8 or more gives all ones, so no shift reaches 64 bits; Width 1 gives
// 0xFF, Width 4 gives 0xFFFFFFFF.
uint64_t Mask(unsigned Width) { return Width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (Width * 8)) - 1; }

// The getters look up whichever board is current at call time, not the store whose table holds
// them, and the PPI shares them, so PEI and DXE reads are traced the same way.
UINT8 EFIAPI DxeGet8(UINTN Token) { return (UINT8)Board::Current().Pcd.Read(Token, 1); }
UINT32 EFIAPI DxeGet32(UINTN Token) { return (UINT32)Board::Current().Pcd.Read(Token, 4); }
UINT64 EFIAPI DxeGet64(UINTN Token) { return Board::Current().Pcd.Read(Token, 8); }
EFI_STATUS EFIAPI DxeSet8(UINTN Token, UINT8 Value) {
  Board::Current().Pcd.Write(Token, 1, Value, "DXE");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DxeSet64(UINTN Token, UINT64 Value) {
  Board::Current().Pcd.Write(Token, 8, Value, "DXE");
  return EFI_SUCCESS;
}
// The PEI setters differ from the DXE ones only in the phase text put on the write event.
EFI_STATUS EFIAPI PeiSet8(UINTN Token, UINT8 Value) {
  Board::Current().Pcd.Write(Token, 1, Value, "PEI");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PeiSet64(UINTN Token, UINT64 Value) {
  Board::Current().Pcd.Write(Token, 8, Value, "PEI");
  return EFI_SUCCESS;
}
} // namespace

PcdStore::PcdStore(Board &OwnerBoard) : Protocol{}, Ppi{}, Owner(OwnerBoard) {
  Protocol.Get8 = DxeGet8;
  Protocol.Get32 = DxeGet32;
  Protocol.Get64 = DxeGet64;
  Protocol.Set8 = DxeSet8;
  Protocol.Set64 = DxeSet64;
  Ppi.Get8 = DxeGet8;
  Ppi.Get32 = DxeGet32;
  Ppi.Get64 = DxeGet64;
  Ppi.Set8 = PeiSet8;
  Ppi.Set64 = PeiSet64;
}

uint64_t PcdStore::Get(uint64_t Token) const {
  auto It = Values.find(Token);
  return It == Values.end() ? 0 : It->second;
}

uint64_t PcdStore::Read(uint64_t Token, unsigned Width) {
  uint64_t Value = Get(Token) & Mask(Width);
  if (Owner.TraceReads) {
    Owner.Record(Event{EventKind::TokenRead, 0, Token, 0, Value, Width});
  }
  return Value;
}

void InstallPcdProtocolNow(Board &B) {
  // The GUID is installed with whatever address Firmware->Offer returns for the protocol table,
  // which need not be the table's own address.
  B.Dxe.Install(gPcdProtocolGuid, (void *)(uintptr_t)B.Firmware->Offer(BoardInterface::PcdProtocol, &B.Pcd.Protocol));
}

// Masking before storing means Write(Token, 1, 0x1234) keeps 0x34, and a later 8-byte read of that
// token returns 0x34.
void PcdStore::Write(uint64_t Token, unsigned Width, uint64_t Value, const char *Phase) {
  Value &= Mask(Width);
  Values[Token] = Value;
  Event E{EventKind::TokenWrite, 0, Token, 0, Value, Width};
  E.Text = Phase;
  Owner.Record(std::move(E));
}

} // namespace sim
