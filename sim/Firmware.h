// How the virtual board reaches the firmware. There are two ways of running
// it: the firmware sources compiled for the host and called directly, and the
// real images executed by a CPU emulator (emu/). The board model is the same
// for both; every place where the board calls into the firmware, or hands the
// firmware a record of its own, goes through this interface.
#pragma once

#include "uefi/Pei.h"
#include "uefi/SystemTable.h"

#include <cstdint>
#include <memory>
#include <string>

struct DebugSettings;

namespace sim {

class Board;

// The interfaces the board offers to the firmware. Each way of running lays
// them out as its firmware needs: the host build takes the board's native
// records, the images get copies whose members lead into the board.
enum class BoardInterface {
  PcdProtocol,
  SetupItemControlProtocol,
  SmmCommunicationProtocol,
  PcdPpi,
  ReadOnlyVariable2Ppi,
  StallPpi,
  Smbus2Ppi,
  BmcTransportPpi,
  BoardI2cPpi,
  ChannelTablePpi,
  ChannelProgramPpi,
};

class FirmwareWay {
public:
  virtual ~FirmwareWay() = default;

  // Bytes in a pointer of the PEI module (8 for host code, 4 for the IA-32
  // image); the PEI core reads the module's descriptors with it.
  virtual unsigned PeiWordSize() const = 0;

  // The PeiServices value (a pointer to the pointer to the services table)
  // that the PEI core keeps below the IDT and passes to the module.
  virtual uint64_t PeiServices(Board &B) = 0;

  // BoardConfigPeiEntry(NULL, PeiServices).
  virtual EFI_STATUS RunPeiEntry(Board &B) = 0;

  // Makes the DXE driver as freshly loaded (its module-wide variables at
  // their load-time values, the debug settings patched with Settings when
  // given) and calls ImageEntry(ImageHandle, SystemTable).
  virtual EFI_STATUS RunDxeEntry(Board &B, const DebugSettings *Settings) = 0;

  // Calls of the firmware's own functions: an event's notify function, a PEI
  // notify function, and slot 4 of the board hooks protocol.
  virtual void CallEventNotify(Board &B, uint64_t Function, EFI_EVENT Event, uint64_t Context) = 0;
  virtual EFI_STATUS CallPeiNotify(Board &B, uint64_t Function, uint64_t Descriptor, uint64_t Ppi) = 0;
  virtual EFI_STATUS CallGetMacAddresses(Board &B, uint64_t Function, uint8_t *First, uint8_t *Second) = 0;

  // The address at which the firmware finds one of the board's interfaces.
  virtual uint64_t Offer(BoardInterface Kind, void *Native) = 0;

  // A PPI descriptor that the platform installs for one of its PPIs.
  virtual uint64_t MakePpiDescriptor(uint64_t Flags, const EFI_GUID &Guid, uint64_t Ppi) = 0;

  // Copies Size bytes from a firmware-given address; false when nothing is
  // there to read. Host code cannot tell its own memory apart and reads; the
  // image runner reads what the emulated processors have mapped there.
  virtual bool ReadMemory(uint64_t Address, void *Out, uint64_t Size) const = 0;

  // The name of one of the firmware's functions, or empty.
  virtual std::string FunctionName(uint64_t Address) const = 0;
};

// The host way: the firmware compiled into this program.
std::shared_ptr<FirmwareWay> HostFirmware();

} // namespace sim
