// Boot services of the virtual board, reached by the firmware through a
// native EFI_BOOT_SERVICES table whose entries call back into the board that
// is attached.
#include "sim/Dxe.h"

#include "GuidText.h"
#include "sim/Board.h"

#include "BoardGuids.h"
#include "ModuleGuids.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// The table's entries get no board argument, so every service reaches its state through the board
// that is current at the time of the call.
DxeServices &Services() { return Board::Current().Dxe; }

// An EFI_EVENT handed to the firmware is the address of an EventRecord owned by EventList, so a
// cast recovers the record; that address must stay fixed for as long as the firmware holds the
// event.
EventRecord *AsEvent(EFI_EVENT Event) { return static_cast<EventRecord *>(Event); }

// A null Buffer is rejected before CheckFault runs, so such a call advances no Fault's Seen count.
// The pool type is passed on so that a Fault can target one memory type.
EFI_STATUS EFIAPI SimAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Board &B = Board::Current();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Fault = B.Dxe.CheckFault("AllocatePool", nullptr, (uint32_t)PoolType);
  // An injected error returns before any memory is taken; an injected warning lets the allocation
  // happen and is returned by AfterWork in place of EFI_SUCCESS.
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  void *Block = B.Ram.AllocateDxePool(Size, PoolType);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Fresh pool gets the fill pattern, so a read of memory the firmware never wrote sees the same
  // bytes on every run.
  FillFreshPool(Block, Size);
  *Buffer = Block;
  B.Record(Event{EventKind::PoolAllocated, 0, (uint64_t)(uintptr_t)Block, Size, (uint64_t)PoolType});
  return AfterWork(Fault, EFI_SUCCESS);
}

// The fault is counted before the buffer is checked. A buffer the board's RAM does not accept
// gives EFI_INVALID_PARAMETER and leaves no PoolFreed event in the trace.
EFI_STATUS EFIAPI SimFreePool(VOID *Buffer) {
  Board &B = Board::Current();
  auto Fault = B.Dxe.CheckFault("FreePool", nullptr);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  if (!B.Ram.Free(Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  B.Record(Event{EventKind::PoolFreed, 0, (uint64_t)(uintptr_t)Buffer});
  return AfterWork(Fault, EFI_SUCCESS);
}

// CreateEvent and CreateEventEx both come through here. The service name keeps their faults apart,
// and the group GUID lets a Fault pick one event group; CreateEvent passes null, so a Fault bound
// to a GUID never matches it.
EFI_STATUS CreateCommon(const char *Service, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                        const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Fault = Services().CheckFault(Service, EventGroup);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  // A notify-signal event needs a function to call and a TPL above TPL_APPLICATION. For example,
  // TPL_CALLBACK with a function passes, while TPL_APPLICATION is rejected. Events of other types
  // skip this test.
  if ((Type & EVT_NOTIFY_SIGNAL) != 0 && (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION)) {
    return EFI_INVALID_PARAMETER;
  }
  *Event = Services().CreateEvent(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), EventGroup);
  return AfterWork(Fault, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SimCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  return CreateCommon("CreateEvent", Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI SimCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  return CreateCommon("CreateEventEx", Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SimSignalEvent(EFI_EVENT Event) {
  // The fault is counted before the null test, so a call with a null event still advances Seen.
  auto Fault = Services().CheckFault("SignalEvent", nullptr);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return AfterWork(Fault, Services().Signal(AsEvent(Event)));
}

// Closing keeps the record in EventList, so its Id and address stay in use. Clearing Pending stops
// a queued notify from running, and a second close gives EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI SimCloseEvent(EFI_EVENT Event) {
  EventRecord *Record = AsEvent(Event);
  if (Record == nullptr || Record->Closed) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Closed = true;
  Record->Pending = false;
  Board::Current().Record(sim::Event{EventKind::EventClosed, 0, Record->Id});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // An injected error is still traced as a ProtocolInstalled event carrying the injected status,
  // so the trace shows the attempt even though nothing enters the database.
  auto Fault = Services().CheckFault("InstallProtocolInterface", Protocol);
  if (ReplacesWork(Fault)) {
    Board::Current().Record(
        sim::Event{EventKind::ProtocolInstalled, 0, (uint64_t)(uintptr_t)Interface, 0, *Fault, 0,
                   DxeServices::GuidName(*Protocol)});
    return *Fault;
  }
  return AfterWork(Fault, Services().Install(*Protocol, Interface, Handle));
}

// The registration key returned is the event itself. A later Install of the GUID marks the event
// pending. Registering the same GUID twice stores it twice, so each install then records two
// signals for that event.
EFI_STATUS EFIAPI SimRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  auto Fault = Services().CheckFault("RegisterProtocolNotify", Protocol);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr || AsEvent(Event)->Closed) {
    return EFI_INVALID_PARAMETER;
  }
  AsEvent(Event)->Watched.push_back(*Protocol);
  *Registration = Event;
  Board::Current().Record(
      sim::Event{EventKind::NotifyRegistered, 0, AsEvent(Event)->Id, 0, 0, 0, DxeServices::GuidName(*Protocol)});
  return AfterWork(Fault, EFI_SUCCESS);
}

// Registration is not used, and the first database entry for the GUID is returned. On an injected
// error *Interface is set to null. Every outcome, not-found included, is traced with its status.
EFI_STATUS EFIAPI SimLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Board &B = Board::Current();
  auto Fault = B.Dxe.CheckFault("LocateProtocol", Protocol);
  void *Found = nullptr;
  // Status starts as the injected value, which is what the replacing-error path returns unchanged.
  EFI_STATUS Status = Fault.value_or(EFI_SUCCESS);
  if (!ReplacesWork(Fault)) {
    Found = B.Dxe.Find(*Protocol);
    Status = AfterWork(Fault, Found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  *Interface = Found;
  B.Record(sim::Event{EventKind::ProtocolLocated, 0, 0, 0, Status, 0, DxeServices::GuidName(*Protocol)});
  return Status;
}

EFI_STATUS EFIAPI SimStall(UINTN Microseconds) {
  Board &B = Board::Current();
  // Stall advances the board's simulated clock instead of waiting, so runs do not depend on wall
  // time.
  B.AdvanceUs(Microseconds);
  B.Record(sim::Event{EventKind::Stall, 0, 0, 0, Microseconds});
  return EFI_SUCCESS;
}

} // namespace

// FillFreshPool sits outside the unnamed namespace so that other allocation paths can apply the
// same fill.
void FillFreshPool(void *Block, uint64_t Size) { std::memset(Block, kPoolFillPattern, Size); }

// Registers three functions with the board: one captures this state, one restores a capture, and
// one sizes a capture.
void DxeServices::KeepState() {
  struct Saved {
    std::vector<EFI_CONFIGURATION_TABLE> ConfigTable;
    std::vector<ProtocolEntry> Protocols;
    std::vector<EventRecord> Events;
    size_t HandleCount;
    EFI_TPL Tpl;
    std::vector<Fault> Faults;
  };
  Owner.Keep(Board::KeptPart{
      [this] {
        // The events are copied by value because EventList holds unique_ptrs. A restore must write
        // into the existing records rather than replace them.
        auto S = std::make_shared<Saved>(Saved{ConfigTable, ProtocolList, {}, Handles.size(), CurrentTpl, Faults});
        S->Events.reserve(EventList.size());
        for (const auto &Event : EventList) {
          S->Events.push_back(*Event);
        }
        return std::shared_ptr<const void>(std::move(S));
      },
      [this](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        // Events and handles are only ever added: going back drops the later ones.
        if (S.Events.size() > EventList.size() || S.HandleCount > Handles.size()) {
          throw std::logic_error("the DXE services restored to a state they never had");
        }
        ConfigTable = S.ConfigTable;
        // Assigning ConfigTable may move its array, so the system table's pointer and count are
        // refreshed.
        SystemTable.ConfigurationTable = ConfigTable.data();
        SystemTable.NumberOfTableEntries = ConfigTable.size();
        ProtocolList = S.Protocols;
        // This only shrinks (checked above), destroying the events created after the capture. The
        // rest are overwritten in place, so EFI_EVENT values the firmware kept stay valid.
        EventList.resize(S.Events.size());
        for (size_t Index = 0; Index < S.Events.size(); Index++) {
          *EventList[Index] = S.Events[Index];
        }
        Handles.resize(S.HandleCount);
        CurrentTpl = S.Tpl;
        // The Faults come back with their Seen counts, so call numbering resumes where the capture
        // left it.
        Faults = S.Faults;
      },
      [](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        // Estimates the capture's memory as the struct plus the heap storage of its vectors,
        // including each event's watch list.
        size_t Total = sizeof S + Board::Footprint(S.ConfigTable) + Board::Footprint(S.Protocols) + Board::Footprint(S.Faults);
        for (const EventRecord &Event : S.Events) {
          Total += sizeof Event + Board::Footprint(Event.Watched);
        }
        return Total;
      }});
}

DxeServices::DxeServices(Board &OwnerBoard) : Owner(OwnerBoard) {
  // A handle is the address of a distinct one-byte heap block owned by Handles. This first one
  // serves as the image handle.
  Handles.emplace_back(new uint8_t(0));
  ImageHandle = Handles.back().get();

  BootServices.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  BootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  // Ten services are filled in. The others stay null from the member's value-initialization.
  BootServices.AllocatePool = SimAllocatePool;
  BootServices.FreePool = SimFreePool;
  BootServices.CreateEvent = SimCreateEvent;
  BootServices.SignalEvent = SimSignalEvent;
  BootServices.CloseEvent = SimCloseEvent;
  BootServices.InstallProtocolInterface = SimInstallProtocolInterface;
  BootServices.RegisterProtocolNotify = SimRegisterProtocolNotify;
  BootServices.Stall = SimStall;
  BootServices.LocateProtocol = SimLocateProtocol;
  BootServices.CreateEventEx = SimCreateEventEx;

  RuntimeServices.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  SystemTable.Hdr.Signature = 0x5453595320494249ULL;     // "IBI SYST"
  SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  // Reserving gives data() a real buffer before any table is added. NumberOfTableEntries stays 0
  // from value-initialization until the first add.
  ConfigTable.reserve(16);
  SystemTable.ConfigurationTable = ConfigTable.data();
}

void DxeServices::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  // Growth past capacity moves the array, so the pointer and count are refreshed after every push.
  ConfigTable.push_back({Guid, Table});
  SystemTable.ConfigurationTable = ConfigTable.data();
  SystemTable.NumberOfTableEntries = ConfigTable.size();
}

// A null Handle, or one pointing at null, gets a new handle. An existing handle is refused if it
// already carries this GUID. The same GUID on different handles is allowed, so Count can exceed 1.
EFI_STATUS DxeServices::Install(const EFI_GUID &Guid, void *Interface, EFI_HANDLE *Handle) {
  EFI_HANDLE Target = Handle != nullptr ? *Handle : nullptr;
  if (Target == nullptr) {
    Handles.emplace_back(new uint8_t(0));
    Target = Handles.back().get();
  } else {
    for (const ProtocolEntry &Entry : ProtocolList) {
      if (Entry.Handle == Target && GuidEqual(Entry.Guid, Guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  if (Handle != nullptr) {
    *Handle = Target;
  }
  ProtocolList.push_back({Target, Guid, Interface});
  Owner.Record(Event{EventKind::ProtocolInstalled, 0, (uint64_t)(uintptr_t)Interface, 0, EFI_SUCCESS, 0, GuidName(Guid)});
  // Each open event watching the GUID is marked pending. DispatchPending then runs the
  // notifications before Install returns, and they find the new entry already in ProtocolList.
  for (auto &Record : EventList) {
    if (Record->Closed) {
      continue;
    }
    for (const EFI_GUID &Watched : Record->Watched) {
      if (GuidEqual(Watched, Guid)) {
        Record->Pending = true;
        Owner.Record(Event{EventKind::EventSignalled, 0, Record->Id});
      }
    }
  }
  DispatchPending();
  return EFI_SUCCESS;
}

// Scans in install order, so with several entries for one GUID the first installed wins; returns
// null when there is none.
void *DxeServices::Find(const EFI_GUID &Guid) const {
  for (const ProtocolEntry &Entry : ProtocolList) {
    if (GuidEqual(Entry.Guid, Guid)) {
      return Entry.Interface;
    }
  }
  return nullptr;
}

unsigned DxeServices::Count(const EFI_GUID &Guid) const {
  unsigned Found = 0;
  for (const ProtocolEntry &Entry : ProtocolList) {
    Found += GuidEqual(Entry.Guid, Guid) ? 1 : 0;
  }
  return Found;
}

EventRecord *DxeServices::CreateEvent(uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context,
                                      const EFI_GUID *Group) {
  auto Record = std::make_unique<EventRecord>();
  // Ids start at 1 and follow creation order. A restore only truncates the list, so each Id still
  // equals its position plus one.
  Record->Id = EventList.size() + 1;
  Record->Type = Type;
  Record->Tpl = Tpl;
  Record->Notify = Notify;
  Record->Context = Context;
  if (Group != nullptr) {
    Record->Group = *Group;
  }
  std::string Text = Owner.FunctionName((uint64_t)(uintptr_t)Notify, "notify function");
  if (Group != nullptr) {
    Text += " in group " + GuidName(*Group);
  }
  Owner.Record(Event{EventKind::EventCreated, 0, Record->Id, 0, 0, 0, Text});
  // The pointer returned stays valid because the record is heap-owned and the vector only moves
  // the unique_ptr.
  EventList.push_back(std::move(Record));
  return EventList.back().get();
}

EFI_STATUS DxeServices::Signal(EventRecord *Record) {
  if (Record->Closed) {
    return EFI_INVALID_PARAMETER;
  }
  // An event in a group signals the whole group, itself included. Its own Pending is then set by
  // SignalGroup's loop.
  if (Record->Group) {
    SignalGroup(*Record->Group);
    return EFI_SUCCESS;
  }
  Owner.Record(Event{EventKind::EventSignalled, 0, Record->Id});
  Record->Pending = true;
  DispatchPending();
  return EFI_SUCCESS;
}

// Marks every open member of the group pending, then dispatches once, so the members run by TPL
// rather than by signal order.
void DxeServices::SignalGroup(const EFI_GUID &Group) {
  Owner.Note("event group " + GuidName(Group) + " signalled");
  for (auto &Record : EventList) {
    if (!Record->Closed && Record->Group && GuidEqual(*Record->Group, Group)) {
      Owner.Record(Event{EventKind::EventSignalled, 0, Record->Id});
      Record->Pending = true;
    }
  }
  DispatchPending();
}

void DxeServices::DispatchPending() {
  // Each pass picks the pending open event with the highest Tpl above CurrentTpl; ties go to the
  // earliest created, since the test is strict. For example, at TPL_APPLICATION with events
  // pending at TPL_CALLBACK and TPL_NOTIFY, the TPL_NOTIFY one runs first. Events at or below
  // CurrentTpl stay pending.
  for (;;) {
    EventRecord *Next = nullptr;
    for (auto &Record : EventList) {
      if (Record->Pending && !Record->Closed && Record->Tpl > CurrentTpl &&
          (Next == nullptr || Record->Tpl > Next->Tpl)) {
        Next = Record.get();
      }
    }
    if (Next == nullptr) {
      return;
    }
    EFI_TPL Saved = CurrentTpl;
    // CurrentTpl is raised to the event's level during its notify, so a signal from inside runs
    // only higher-TPL events at once; the others wait for the rescan.
    CurrentTpl = Next->Tpl;
    // Pending is cleared before the call, so a notify that signals its own event is run again by a
    // later pass.
    Next->Pending = false;
    Next->Runs++;
    Owner.Record(Event{EventKind::NotifyRun, 0, Next->Id, 0, 0, 0, Owner.FunctionName((uint64_t)(uintptr_t)Next->Notify)});
    // The notify runs through the board's firmware, with the event and its context as the two
    // values handed to it.
    Owner.Firmware->CallEventNotify(Owner, (uint64_t)(uintptr_t)Next->Notify, Next, (uint64_t)(uintptr_t)Next->Context);
    // After restoring the level, the loop rescans, since the notify may have made other events
    // pending.
    CurrentTpl = Saved;
  }
}

// A Fault matches on service name, then on its GUID if it has one (calls without a GUID never
// match it), then on its pool type if set. The status of the first hit in list order is returned
// and noted in the trace.
std::optional<EFI_STATUS> DxeServices::CheckFault(const char *Service, const EFI_GUID *Guid,
                                                 std::optional<uint32_t> PoolType) {
  std::optional<EFI_STATUS> Hit;
  for (Fault &F : Faults) {
    // F.Service is a std::string, so this compares the name's text, not the pointer.
    if (F.Service != Service) {
      continue;
    }
    if (F.Guid && (Guid == nullptr || !GuidEqual(*F.Guid, *Guid))) {
      continue;
    }
    if (F.PoolType && (!PoolType || *F.PoolType != *PoolType)) {
      continue;
    }
    // Every entry counts every matching call, so that each entry's Call is
    // the Nth matching call whether or not another entry took an earlier one.
    F.Seen++;
    // Example: two AllocatePool faults with Call 1 and Call 2. On the first call both reach Seen 1
    // and the first hits. On the second both reach Seen 2 and the second hits.
    if (!Hit && (F.Call == 0 || F.Call == F.Seen)) {
      Hit = F.Status;
    }
  }
  if (Hit) {
    char Text[96];
    // snprintf cuts the note at the buffer's size if the service name is long.
    std::snprintf(Text, sizeof Text, "injected %s: %s returns 0x%llX", EFI_ERROR(*Hit) ? "failure" : "status", Service,
                  (unsigned long long)*Hit);
    Owner.Note(Text);
  }
  return Hit;
}

std::string DxeServices::GuidText(const EFI_GUID &G) { return text::GuidText(G); }

// Looks the GUID up by value in a fixed table of names. An unknown GUID falls back to its text
// form.
std::string DxeServices::GuidName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } Known[] = {
      {&gBoardHooksProtocolGuid, "BoardHooksProtocol"},
      {&gLateInitTriggerProtocolGuid, "LateInitTriggerProtocol"},
      {&gPcdProtocolGuid, "PcdProtocol"},
      {&gSetupItemControlProtocolGuid, "SetupItemControlProtocol"},
      {&gHeapBufferListProtocolGuid, "HeapBufferListProtocol"},
      {&gHeapBufferHobGuid, "HeapBufferHob"},
      {&gEfiHobListGuid, "HobList"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "DxeSmmReadyToLockProtocol"},
      {&gEfiEndOfDxeEventGroupGuid, "EndOfDxe"},
      {&gEfiSmmCommunicationProtocolGuid, "SmmCommunicationProtocol"},
      {&gS3SaveCommGuid, "S3SaveComm"},
      {&gBoardHooksPpiGuid, "BoardHooksPpi"},
      {&gPcdPpiGuid, "PcdPpi"},
      {&gEfiPeiReadOnlyVariable2PpiGuid, "ReadOnlyVariable2Ppi"},
      {&gSetupVariableGuid, "SetupVariable"},
      {&gBoardI2cPpiGuid, "BoardI2cPpi"},
      {&gChannelProgramPpiGuid, "ChannelProgramPpi"},
      {&gChannelTablePpiGuid, "ChannelTablePpi"},
      {&gEfiPeiSmbus2PpiGuid, "Smbus2Ppi"},
      {&gEfiPeiStallPpiGuid, "StallPpi"},
      {&gBmcTransportPpiGuid, "BmcTransportPpi"},
      {&gEfiMetronomeArchProtocolGuid, "MetronomeArchProtocol"},
  };
  for (const auto &Entry : Known) {
    if (GuidEqual(*Entry.Guid, Guid)) {
      return Entry.Name;
    }
  }
  return GuidText(Guid);
}

} // namespace sim
