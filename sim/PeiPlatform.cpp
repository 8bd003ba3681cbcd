// The platform's PPIs in the PEI phase of the virtual board. Each member
// records its call and arguments as a PpiCall event and answers as the board
// description says.
#include "sim/Board.h"
#include "HexText.h"
#include "sim/Description.h"
#include "sim/PeiCore.h"

#include "BoardGuids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t kI2cBus = 5;
constexpr uint8_t kMuxAddress = 0x71;
constexpr uint8_t kStrapDeviceA = 0x39;
constexpr uint8_t kStrapDeviceB = 0x3A;
// Channel 4 as a mask of the multiplexer register: bit 4, value 0x10.
constexpr uint8_t kMuxChannel4 = 0x10;
constexpr char16_t kSetupName[] = u"Setup";
constexpr UINT32 kSetupAttributes = 0x7; // non-volatile, boot and runtime access

// The PPI functions are plain function pointers with no link to their board, so they reach their
// state through the current board.
PeiPlatform &Peers() { return Board::Current().Pei.Platform; }
const PeiDescription &Settings() { return Peers().Settings; }

// Bytes and registers of the PEI peers: two digits at least.
std::string Hex2(uint64_t Value) { return text::Hex(Value, 2); }
using text::HexBytes;

// Every PPI call is traced through here: the status name is appended to the text, and A and B
// carry two call-specific numbers into the event.
void RecordCall(std::string Text, EFI_STATUS Status, std::vector<uint8_t> Bytes = {}, uint64_t A = 0,
                uint64_t B = 0) {
  Event E{EventKind::PpiCall, 0, A, B, Status};
  E.Text = std::move(Text) + ": " + StatusName(Status);
  E.Bytes = std::move(Bytes);
  Board::Current().Record(std::move(E));
}

// ---- Read-only Variable2: the Setup variable only -----------------------------
bool IsSetupName(const CHAR16 *Name) {
  // Compares up to and including the terminator, so "Setup" matches while "Setu" and "SetupX" do
  // not; it stops at the first difference.
  for (size_t Index = 0;; Index++) {
    if (Name[Index] != kSetupName[Index]) {
      return false;
    }
    if (Name[Index] == 0) {
      return true;
    }
  }
}

// Only the Setup variable under gSetupVariableGuid exists, and only when the description has one.
// Checks run in order: not found, then too small with DataSize set to the size needed, then a null
// Data. Example: a 16-byte Setup and room 8 return EFI_BUFFER_TOO_SMALL with DataSize 16.
EFI_STATUS EFIAPI SimGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *Name,
                                 const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto &Setup = Settings().Setup;
  UINTN Room = *DataSize;
  EFI_STATUS Status;
  if (!Setup || !IsSetupName(Name) || !GuidEqual(*Guid, gSetupVariableGuid)) {
    Status = EFI_NOT_FOUND;
  } else if (Room < Setup->size()) {
    *DataSize = Setup->size();
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Data == nullptr && !Setup->empty()) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    std::copy(Setup->begin(), Setup->end(), (uint8_t *)Data);
    *DataSize = Setup->size();
    if (Attributes != nullptr) {
      *Attributes = kSetupAttributes;
    }
    Status = EFI_SUCCESS;
  }
  // The trace keeps the caller's room and the variable's size, taken before DataSize was
  // overwritten.
  RecordCall("ReadOnlyVariable2Ppi.GetVariable Setup: room " + std::to_string(Room) + ", variable " +
                 (Setup ? std::to_string(Setup->size()) + " bytes" : std::string("absent")),
             Status, {}, Room, Setup ? Setup->size() : 0);
  return Status;
}

// ---- Stall ----------------------------------------------------------------------
EFI_STATUS EFIAPI SimPeiStall(const EFI_PEI_SERVICES **, const EFI_PEI_STALL_PPI *, UINTN Microseconds) {
  Board &B = Board::Current();
  // The board's clock advances by the full time even when the configured status is an error.
  B.AdvanceUs(Microseconds);
  B.Record(Event{EventKind::Stall, 0, 0, 0, Microseconds});
  return Settings().StallStatus;
}

// ---- SMBus2 -------------------------------------------------------------------------
EFI_STATUS EFIAPI SimSmbusExecute(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS Address,
                                  EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                  UINTN *Length, VOID *Buffer) {
  std::vector<uint8_t> Data;
  // The buffer is logged only up to 32 bytes; longer or absent buffers log no data. Neither Buffer
  // nor Length is written, so a read leaves the caller's buffer as it was.
  if (Length != nullptr && Buffer != nullptr && *Length <= 32) {
    Data.assign((const uint8_t *)Buffer, (const uint8_t *)Buffer + *Length);
  }
  EFI_STATUS Status = Settings().SmbusStatus;
  RecordCall("Smbus2Ppi.Execute: device " + Hex2(Address.SmbusDeviceAddress) + ", command " + Hex2(Command) +
                 ", operation " + std::to_string(Operation) + ", PEC " + (PecCheck ? "on" : "off") + ", length " +
                 (Length ? std::to_string(*Length) : std::string("none")) + ", data " +
                 HexBytes(Data.data(), Data.size()),
             Status, Data, Address.SmbusDeviceAddress, Command);
  return Status;
}

// ---- BMC transport ----------------------------------------------------------------
EFI_STATUS EFIAPI SimBmcSendCommand(BmcTransportPpi *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                    UINT8 *Request, UINT8 RequestSize, UINT8 *Response, UINT8 *ResponseSize) {
  PeiPlatform &P = Peers();
  const PeiBmcSettings &Bmc = P.Settings.Bmc;
  // Every call counts as an attempt, invalid ones included. Example: with Failures 2, calls 1 and
  // 2 return FailStatus and call 3 answers; an invalid first call uses up attempt 1.
  unsigned Attempt = ++P.BmcRequests;
  uint8_t Room = ResponseSize != nullptr ? *ResponseSize : 0;
  std::vector<uint8_t> RequestBytes;
  if (Request != nullptr) {
    RequestBytes.assign(Request, Request + RequestSize);
  }
  EFI_STATUS Status;
  uint8_t Count;
  // A null ResponseSize, or a null Response with room for bytes, is refused with a count of 0.
  if (ResponseSize == nullptr || (Response == nullptr && Room != 0)) {
    Status = EFI_INVALID_PARAMETER;
    Count = 0;
  } else if (Attempt <= Bmc.Failures) {
    Status = Bmc.FailStatus;
    // Counts are clipped to the caller's room: FailCount 3 with room 1 reports 1.
    Count = std::min(Bmc.FailCount, Room);
  } else {
    Status = Bmc.AnswerStatus;
    Count = std::min(Bmc.AnswerCount, Room);
    // A Master Write-Read to the multiplexer on the BMC's private bus writes
    // the multiplexer's register; the bytes read back are its new value.
    bool MasterWriteRead = NetFunction == 0x06 && Command == 0x52 && RequestSize >= 4 && Request != nullptr;
    if (MasterWriteRead && Request[0] == 0x05 && Request[1] == kMuxAddress << 1) {
      P.Mux = Request[3];
    }
    // Every response byte is the multiplexer's current value, whether or not this request wrote
    // it: after writing 0x10 with count 2 the caller reads 10 10.
    for (uint8_t Index = 0; Index < Count; Index++) {
      Response[Index] = P.Mux;
    }
  }
  if (ResponseSize != nullptr) {
    *ResponseSize = Count;
  }
  RecordCall("BmcTransportPpi.SendCommand attempt " + std::to_string(Attempt) + ": netfn " + Hex2(NetFunction) +
                 ", LUN " + std::to_string(Lun) + ", command " + Hex2(Command) + ", request " +
                 HexBytes(RequestBytes.data(), RequestBytes.size()) + ", room " + std::to_string(Room) +
                 " -> count " + std::to_string(Count),
             Status, RequestBytes, Attempt, Count);
  return Status;
}

// ---- Board I2C bus 5 ----------------------------------------------------------------
std::string DeviceText(UINT8 Bus, UINT8 Address, UINT8 Register) {
  return "bus " + std::to_string(Bus) + ", device " + Hex2(Address) + ", register " + std::to_string(Register);
}

EFI_STATUS EFIAPI SimI2cWrite(const EFI_PEI_SERVICES **, UINT8 Bus, UINT8 Address, UINT8 Register, UINT8 Value) {
  PeiPlatform &P = Peers();
  const PeiI2cSettings &I2c = P.Settings.I2c;
  EFI_STATUS Status = EFI_SUCCESS;
  // A listed failure for the address wins even on another bus. Otherwise only the multiplexer on
  // bus 5 acknowledges, and the register argument is ignored, so writing 0x10 opens channel 4 for
  // the strap reads.
  if (I2c.FailWrite.count(Address) != 0) {
    Status = I2c.FailStatus;
  } else if (Bus != kI2cBus || Address != kMuxAddress) {
    Status = EFI_DEVICE_ERROR; // nothing acknowledges
  } else {
    P.Mux = Value;
  }
  RecordCall("BoardI2cPpi.Write: " + DeviceText(Bus, Address, Register) + " <- " + Hex2(Value), Status, {Value},
             Address, Value);
  return Status;
}

EFI_STATUS EFIAPI SimI2cRead(const EFI_PEI_SERVICES **, UINT8 Bus, UINT8 Address, UINT8 Register, UINT8 *Value) {
  PeiPlatform &P = Peers();
  const PeiI2cSettings &I2c = P.Settings.I2c;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string What;
  // The same precedence as writes, after the null check. With Mux 0x00 a read of 0x39 fails with
  // EFI_DEVICE_ERROR; with 0x10 it returns StrapA.
  if (Value == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (I2c.FailRead.count(Address) != 0) {
    Status = I2c.FailStatus;
  } else if (Bus == kI2cBus && Address == kMuxAddress) {
    *Value = P.Mux;
    What = " (multiplexer)";
  } else if (Bus == kI2cBus && (Address == kStrapDeviceA || Address == kStrapDeviceB) &&
             (P.Mux & kMuxChannel4) != 0) {
    // The strap devices sit behind channel 4 of the multiplexer.
    *Value = Address == kStrapDeviceA ? I2c.StrapA : I2c.StrapB;
    What = Address == kStrapDeviceA ? " (strap byte A)" : " (strap byte B)";
  } else {
    Status = EFI_DEVICE_ERROR; // nothing acknowledges
  }
  // Value is dereferenced only on success, so a null Value never reaches the trace.
  bool Read = !EFI_ERROR(Status);
  RecordCall("BoardI2cPpi.Read: " + DeviceText(Bus, Address, Register) + " -> " +
                 (Read ? Hex2(*Value) + What : std::string("no data")),
             Status, Read ? std::vector<uint8_t>{*Value} : std::vector<uint8_t>{}, Address, Read ? *Value : 0);
  return Status;
}

// ---- Channel table and channel program --------------------------------------------
EFI_STATUS EFIAPI SimChannelFill(UINT8 *Table1, UINT8 *Table2, UINT8 *Table3) {
  const PeiDescription &S = Settings();
  UINT8 *Tables[] = {Table1, Table2, Table3};
  // All three tables are required. When filling, byte 0 of table N is N and byte i is N * 0x10 +
  // i, so table 2 begins 02 21 22 23; with filling off the tables keep the caller's contents. The
  // configured status is returned either way.
  if (Table1 == nullptr || Table2 == nullptr || Table3 == nullptr) {
    RecordCall("ChannelTablePpi.FillTables: a table is missing", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (S.ChannelTableFills) {
    // Each table: its number, then a running pattern, so a test can tell
    // which table went where.
    for (unsigned Number = 0; Number < 3; Number++) {
      for (UINTN Index = 0; Index < kChannelTableSize; Index++) {
        Tables[Number][Index] = (UINT8)(Index == 0 ? Number + 1 : (Number + 1) * 0x10 + Index);
      }
    }
  }
  RecordCall(std::string("ChannelTablePpi.FillTables: T1, T2, T3 ") + (S.ChannelTableFills ? "filled" : "left as they were"),
             S.ChannelTableStatus);
  return S.ChannelTableStatus;
}

EFI_STATUS EFIAPI SimChannelAssign(const EFI_PEI_SERVICES **, UINT8 Bus, UINT8 MuxAddress, UINT8 Channel,
                                   UINTN TokenNumber) {
  // Nothing is stored; the call is traced and shares the table PPI's status.
  EFI_STATUS Status = Settings().ChannelTableStatus;
  RecordCall("ChannelTablePpi.AssignChannel: bus " + std::to_string(Bus) + ", multiplexer " + Hex2(MuxAddress) +
                 ", channel " + std::to_string(Channel) + ", token " + std::to_string(TokenNumber),
             Status, {}, Channel, TokenNumber);
  return Status;
}

EFI_STATUS EFIAPI SimChannelProgram(const EFI_PEI_SERVICES **, UINT8 Bus, UINT8 MuxAddress, UINT8 Channel,
                                    UINT8 *Table, UINTN Count) {
  PeiPlatform &P = Peers();
  std::vector<uint8_t> Bytes;
  // kChannelTableSize bytes are copied whatever Count says, and each table is kept in Programmed
  // in call order; the trace shows only the first 8 bytes. A null table is traced but not kept.
  if (Table != nullptr) {
    Bytes.assign(Table, Table + kChannelTableSize);
    std::array<uint8_t, kChannelTableSize> Copy;
    std::copy(Bytes.begin(), Bytes.end(), Copy.begin());
    P.Programmed.push_back(Copy);
  }
  EFI_STATUS Status = P.Settings.ChannelProgramStatus;
  RecordCall("ChannelProgramPpi.Program: bus " + std::to_string(Bus) + ", multiplexer " + Hex2(MuxAddress) +
                 ", channel " + std::to_string(Channel) + ", table " + HexBytes(Bytes.data(), std::min<size_t>(Bytes.size(), 8)) +
                 (Bytes.size() > 8 ? " ..." : "") + ", count " + std::to_string(Count),
             Status, Bytes, Channel, Count);
  return Status;
}

} // namespace

// Copying is deleted, so the interface addresses handed to the PPI database are those of these
// members.
PeiPlatform::PeiPlatform(Board &OwnerBoard) : Owner(OwnerBoard) {
  Variable.GetVariable = SimGetVariable;
  Stall.Resolution = 1;
  Stall.Stall = SimPeiStall;
  Smbus.Execute = SimSmbusExecute;
  Smbus.Identifier = gEfiPeiSmbus2PpiGuid;
  Bmc.SendCommand = SimBmcSendCommand;
  I2c.Write = SimI2cWrite;
  I2c.Read = SimI2cRead;
  ChannelTable.FillTables = SimChannelFill;
  ChannelTable.AssignChannel = SimChannelAssign;
  ChannelProgram.Program = SimChannelProgram;
}

bool PeiPlatform::Install(const std::string &Name) {
  struct Peer {
    const char *Name;
    const EFI_GUID *Guid;
    BoardInterface Kind;
    void *Interface;
  };
  // The PCD PPI is the board's own Pcd object, not one held here.
  const Peer Peers[] = {
      {"pcdPpi", &gPcdPpiGuid, BoardInterface::PcdPpi, &Owner.Pcd.Ppi},
      {"readOnlyVariable2Ppi", &gEfiPeiReadOnlyVariable2PpiGuid, BoardInterface::ReadOnlyVariable2Ppi, &Variable},
      {"stallPpi", &gEfiPeiStallPpiGuid, BoardInterface::StallPpi, &Stall},
      {"smbus2Ppi", &gEfiPeiSmbus2PpiGuid, BoardInterface::Smbus2Ppi, &Smbus},
      {"bmcTransportPpi", &gBmcTransportPpiGuid, BoardInterface::BmcTransportPpi, &Bmc},
      {"boardI2cPpi", &gBoardI2cPpiGuid, BoardInterface::BoardI2cPpi, &I2c},
      {"channelTablePpi", &gChannelTablePpiGuid, BoardInterface::ChannelTablePpi, &ChannelTable},
      {"channelProgramPpi", &gChannelProgramPpiGuid, BoardInterface::ChannelProgramPpi, &ChannelProgram},
  };
  for (const Peer &P : Peers) {
    if (Name == P.Name) {
      // Firmware->Offer gives the address that is installed; InstallInterface then runs any
      // waiting callbacks. True means only that the name was known, not that installing succeeded,
      // and installing a name twice adds a second instance.
      Owner.Pei.InstallInterface(*P.Guid, Owner.Firmware->Offer(P.Kind, P.Interface));
      return true;
    }
  }
  return false;
}

} // namespace sim
