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

class PeiCore {
public:
  explicit PeiCore(Board &Owner);
  PeiCore(const PeiCore &) = delete;

  // The services table and the pointer to it that firmware receives as
  // PeiServices (a pointer to this pointer).
  EFI_PEI_SERVICES Services{};
  const EFI_PEI_SERVICES *ServicesPointer = nullptr;
  const EFI_PEI_SERVICES **PeiServices() { return &ServicesPointer; }

  // Lays an IDT in board RAM and keeps the services pointer in the word just
  // below it, as the PEI core does on the processor.
  void Start();

  // The PPI database; Install and Notify are what the services do, also used
  // by the platform's own installers.
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS InstallInterface(const EFI_GUID &Guid, void *Ppi); // descriptor from board memory
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR *List);
  EFI_STATUS Locate(const EFI_GUID &Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, void **Ppi);
  void *Find(const EFI_GUID &Guid, unsigned Instance = 0) const;
  unsigned Count(const EFI_GUID &Guid) const;
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &Ppis() const { return PpiList; }
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> &Notifies() const { return NotifyList; }

  // Failure injection, as for the DXE services.
  std::vector<Fault> Faults;
  std::optional<EFI_STATUS> CheckFault(const char *Service, const EFI_GUID *Guid);

  // Names of notify functions for the trace.
  std::map<const void *, std::string> FunctionNames;
  std::string FunctionName(const void *Function) const;

  PeiPlatform Platform;

private:
  void RunNotify(unsigned Number, const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, const EFI_PEI_PPI_DESCRIPTOR *Ppi);

  Board &Owner;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> PpiList;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> NotifyList;
};

} // namespace sim
