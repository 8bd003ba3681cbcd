// DXE-phase firmware services of the virtual board: the system table, boot
// services (pool, events with TPL_CALLBACK notify and event groups, the
// protocol database with RegisterProtocolNotify), the configuration table,
// Stall, and injectable failures of each service.
#pragma once

#include "uefi/SystemTable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Board;

// Fresh pool is filled with this byte, in both ways of running the firmware,
// so that code which reads pool it never wrote behaves the same every run and
// shows up instead of finding zeros by luck.
constexpr uint8_t kPoolFillPattern = 0xAF;
void FillFreshPool(void *Block, uint64_t Size);

// Makes one call of a service fail with a given status. Call counts the
// service's calls that match Guid (all calls when Guid is empty) from 1;
// Call 0 makes every matching call fail. Each fault counts on its own, so
// two faults on one service pick calls by the same numbering; when both pick
// a call, the first in the list gives its status.
struct Fault {
  std::string Service; // "AllocatePool", "InstallProtocolInterface", "CreateEvent", ...
  std::optional<EFI_GUID> Guid;
  std::optional<uint32_t> PoolType; // AllocatePool only: the memory type that fails
  unsigned Call = 0;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  unsigned Seen = 0; // matching calls so far
};

// An injected error replaces the work of a call; an injected warning (or
// success) lets the call do its work and is returned in place of the call's
// own success. The helpers below keep that rule at every service.
inline bool ReplacesWork(const std::optional<EFI_STATUS> &Injected) { return Injected && EFI_ERROR(*Injected); }
inline EFI_STATUS AfterWork(const std::optional<EFI_STATUS> &Injected, EFI_STATUS Status) {
  return Injected && !EFI_ERROR(Status) ? *Injected : Status;
}

struct EventRecord {
  uint64_t Id = 0;
  uint32_t Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  std::optional<EFI_GUID> Group;
  std::vector<EFI_GUID> Watched; // protocols registered with RegisterProtocolNotify
  bool Closed = false;
  bool Pending = false;
  unsigned Runs = 0;
};

struct ProtocolEntry {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  void *Interface;
};

class DxeServices {
public:
  explicit DxeServices(Board &Owner);
  DxeServices(const DxeServices &) = delete;

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_HANDLE ImageHandle;

  // Configuration table (the HOB list lives here).
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  // The protocol database. Install is the path of every installer, the
  // firmware's and the platform's, so notifications fire the same way.
  EFI_STATUS Install(const EFI_GUID &Guid, void *Interface, EFI_HANDLE *Handle = nullptr);
  void *Find(const EFI_GUID &Guid) const;
  unsigned Count(const EFI_GUID &Guid) const;
  const std::vector<ProtocolEntry> &Protocols() const { return ProtocolList; }

  // Events.
  EventRecord *CreateEvent(uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context,
                           const EFI_GUID *Group);
  EFI_STATUS Signal(EventRecord *Event);
  void SignalGroup(const EFI_GUID &Group); // what the platform does at the end of DXE
  void DispatchPending();
  const std::vector<std::unique_ptr<EventRecord>> &Events() const { return EventList; }
  EFI_TPL CurrentTpl = TPL_APPLICATION;

  // Failure injection.
  std::vector<Fault> Faults;
  std::optional<EFI_STATUS> CheckFault(const char *Service, const EFI_GUID *Guid, std::optional<uint32_t> PoolType = {});

  // Keeps the services' state with the board's (Board::Keep): the tables,
  // the protocol database, the events (each restored in place, since its
  // address is its handle), the handles and the faults' counts.
  void KeepState();

  // Names of known GUIDs for the trace.
  static std::string GuidName(const EFI_GUID &Guid);
  static std::string GuidText(const EFI_GUID &Guid);

private:
  Board &Owner;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable;
  std::vector<ProtocolEntry> ProtocolList;
  std::vector<std::unique_ptr<EventRecord>> EventList;
  std::vector<std::unique_ptr<uint8_t>> Handles;
};

} // namespace sim
