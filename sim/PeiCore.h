// PEI-phase firmware services of the virtual board: a PEI core (PPI
// database, notify dispatch on install, pool with injectable failures, the
// services pointer kept in the word below the IDT) and the platform's PPIs
// around the board's PEI module (PCD, Read-only Variable2 over the Setup
// variable, Stall, SMBus2, BMC transport, board I2C, channel table and
// channel program), each recording its calls in the trace.
#pragma once

#include "BoardPpis.h"
#include "sim/PeiDescription.h"
#include "uefi/Pei.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Board;

// The platform's PPIs as the board's peers, with the state they keep.
class PeiPlatform {
public:
  explicit PeiPlatform(Board &Owner);
  PeiPlatform(const PeiPlatform &) = delete;

  PeiDescription Settings; // answers, failures and straps

  // Installs one platform PPI by its sequence name ("boardI2cPpi", ...).
  // False when the name is unknown.
  bool Install(const std::string &Name);

  // Interfaces.
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Variable{};
  EFI_PEI_STALL_PPI Stall{};
  EFI_PEI_SMBUS2_PPI Smbus{};
  BmcTransportPpi Bmc{};
  BoardI2cPpi I2c{};
  ChannelTablePpi ChannelTable{};
  ChannelProgramPpi ChannelProgram{};

  // State.
  uint8_t Mux = 0;          // the multiplexer's channel register
  unsigned BmcRequests = 0; // requests the BMC has seen
  std::vector<std::array<uint8_t, kChannelTableSize>> Programmed; // tables handed to the channel program PPI

private:
  Board &Owner;
};

// One descriptor of the PPI database as the core read it from the firmware's
// list: addresses are kept as numbers, because in the IA-32 image they are
// 32-bit words of a record laid out with 4-byte pointers.
struct PpiRecord {
  uint64_t Flags = 0;
  EFI_GUID Guid{};
  uint64_t Interface = 0;  // the PPI, or the notify function
  uint64_t Descriptor = 0; // where the descriptor itself lies
};

class PeiCore {
public:
  explicit PeiCore(Board &Owner);
  PeiCore(const PeiCore &) = delete;

  // The native services table and the pointer to it that host-compiled
  // firmware receives as PeiServices (a pointer to this pointer).
  EFI_PEI_SERVICES Services{};
  const EFI_PEI_SERVICES *ServicesPointer = nullptr;
  const EFI_PEI_SERVICES **PeiServices() { return &ServicesPointer; }

  // Lays an IDT in board RAM and keeps the services pointer of the way the
  // firmware runs in the word just below it, as the PEI core does on the
  // processor.
  void Start();

  // The PPI database. Install and Notify read a descriptor list from the
  // firmware's memory; the platform's own installers use InstallInterface.
  EFI_STATUS Install(uint64_t List);
  EFI_STATUS InstallInterface(const EFI_GUID &Guid, uint64_t Ppi);
  EFI_STATUS InstallInterface(const EFI_GUID &Guid, void *Ppi) { return InstallInterface(Guid, (uint64_t)(uintptr_t)Ppi); }
  EFI_STATUS Notify(uint64_t List);
  // The Instance-th PPI of Guid; Descriptor and Ppi may be null.
  EFI_STATUS Locate(const EFI_GUID &Guid, UINTN Instance, uint64_t *Descriptor, uint64_t *Ppi);
  void *Find(const EFI_GUID &Guid, unsigned Instance = 0) const;
  unsigned Count(const EFI_GUID &Guid) const;
  const std::vector<PpiRecord> &Ppis() const { return PpiList; }
  const std::vector<PpiRecord> &Notifies() const { return NotifyList; }

  // Failure injection, as for the DXE services.
  std::vector<Fault> Faults;
  std::optional<EFI_STATUS> CheckFault(const char *Service, const EFI_GUID *Guid);

  PeiPlatform Platform;

  // Keeps the PPI database, the faults' counts and the platform PPIs' state
  // with the board's (Board::Keep).
  void KeepState();

private:
  // Reads a descriptor list of the firmware; false (with a note) when it is
  // malformed or lies where the board cannot read.
  bool ReadList(uint64_t List, uint64_t TypeFlags, const char *Service, std::vector<PpiRecord> &Out);
  void RunNotify(unsigned Number, const PpiRecord &Notify, const PpiRecord &Ppi);
  std::string FunctionName(uint64_t Function) const;

  Board &Owner;
  std::vector<PpiRecord> PpiList;
  std::vector<PpiRecord> NotifyList;
};

} // namespace sim
