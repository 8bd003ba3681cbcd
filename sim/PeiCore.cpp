// The PEI core of the virtual board: PPI database, notify dispatch, pool and
// the services pointer below the IDT.
#include "sim/PeiCore.h"
#include "sim/Board.h"
#include "sim/Description.h"

#include "BoardGuids.h"
#include "pei/BoardConfigPei.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// A descriptor list that never ends is bad input, not a reason to hang.
constexpr unsigned kMaxListLength = 64;
constexpr unsigned kIdtEntries = 256;
constexpr unsigned kIdtEntrySize = 8;

PeiCore &Core() { return Board::Current().Pei; }

std::string InstanceText(const EFI_GUID &Guid, UINTN Instance) {
  std::string Text = "PPI " + DxeServices::GuidName(Guid);
  if (Instance != 0) {
    Text += " (instance " + std::to_string(Instance) + ")";
  }
  return Text;
}

EFI_STATUS EFIAPI SimInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  return Core().Install(PpiList);
}

EFI_STATUS EFIAPI SimReInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *,
                                  const EFI_PEI_PPI_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SimLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Core().Locate(*Guid, Instance, Descriptor, Ppi);
}

EFI_STATUS EFIAPI SimNotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  return Core().Notify(NotifyList);
}

EFI_STATUS EFIAPI SimPeiAllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  Board &B = Board::Current();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Fault = B.Pei.CheckFault("AllocatePool", nullptr);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  void *Block = B.Ram.Allocate(Size, EfiBootServicesData);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Block;
  B.Record(Event{EventKind::PoolAllocated, 0, (uint64_t)(uintptr_t)Block, Size, EfiBootServicesData, 0, "PEI"});
  return AfterWork(Fault, EFI_SUCCESS);
}

} // namespace

PeiCore::PeiCore(Board &OwnerBoard) : Platform(OwnerBoard), Owner(OwnerBoard) {
  Services.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Services.Hdr.HeaderSize = sizeof Services;
  Services.InstallPpi = SimInstallPpi;
  Services.ReInstallPpi = SimReInstallPpi;
  Services.LocatePpi = SimLocatePpi;
  Services.NotifyPpi = SimNotifyPpi;
  Services.AllocatePool = SimPeiAllocatePool;
  ServicesPointer = &Services;
  FunctionNames[(const void *)DetectBoardStraps] = "DetectBoardStraps";
  FunctionNames[(const void *)HandOffChannelTables] = "HandOffChannelTables";
}

void PeiCore::Start() {
  auto *Block = (uint8_t *)Owner.Ram.Allocate(sizeof(UINTN) + kIdtEntries * kIdtEntrySize);
  UINTN Word = (UINTN)(uintptr_t)&ServicesPointer;
  std::memcpy(Block, &Word, sizeof Word);
  Owner.IdtBase = (uint64_t)(uintptr_t)(Block + sizeof(UINTN));
}

std::optional<EFI_STATUS> PeiCore::CheckFault(const char *Service, const EFI_GUID *Guid) {
  for (Fault &F : Faults) {
    if (F.Service != Service) {
      continue;
    }
    if (F.Guid && (Guid == nullptr || !GuidEqual(*F.Guid, *Guid))) {
      continue;
    }
    F.Seen++;
    if (F.Call == 0 || F.Call == F.Seen) {
      Owner.Note(std::string("injected ") + (EFI_ERROR(F.Status) ? "failure" : "status") + ": PEI " + Service +
                 " returns " + StatusName(F.Status));
      return F.Status;
    }
  }
  return std::nullopt;
}

std::string PeiCore::FunctionName(const void *Function) const {
  auto It = FunctionNames.find(Function);
  if (It != FunctionNames.end()) {
    return It->second;
  }
  char Text[32];
  std::snprintf(Text, sizeof Text, "function at %p", Function);
  return Text;
}

EFI_STATUS PeiCore::Install(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Check the whole list first: a bad entry installs nothing.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Entries;
  for (const EFI_PEI_PPI_DESCRIPTOR *Entry = List;; Entry++) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry->Guid == nullptr ||
        Entries.size() == kMaxListLength) {
      Owner.Note("InstallPpi refused: a descriptor without the PPI flag or GUID, or an unterminated list");
      return EFI_INVALID_PARAMETER;
    }
    Entries.push_back(Entry);
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  auto Fault = CheckFault("InstallPpi", Entries.front()->Guid);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  for (const EFI_PEI_PPI_DESCRIPTOR *Entry : Entries) {
    PpiList.push_back(Entry);
    Owner.Record(Event{EventKind::PpiInstalled, 0, (uint64_t)(uintptr_t)Entry->Ppi, 0, 0, 0,
                       DxeServices::GuidName(*Entry->Guid)});
  }
  // Every callback registered for one of these PPIs runs now, in the order
  // of registration. A notify function may itself install or register more.
  for (const EFI_PEI_PPI_DESCRIPTOR *Entry : Entries) {
    for (size_t Index = 0; Index < NotifyList.size(); Index++) {
      const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = NotifyList[Index];
      if ((Notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && GuidEqual(*Notify->Guid, *Entry->Guid)) {
        RunNotify((unsigned)Index + 1, Notify, Entry);
      }
    }
  }
  return AfterWork(Fault, EFI_SUCCESS);
}

EFI_STATUS PeiCore::InstallInterface(const EFI_GUID &Guid, void *Ppi) {
  auto *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)Owner.Ram.Allocate(sizeof(EFI_PEI_PPI_DESCRIPTOR));
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &Guid;
  Descriptor->Ppi = Ppi;
  return Install(Descriptor);
}

EFI_STATUS PeiCore::Notify(const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Entries;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *Entry = List;; Entry++) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || Entry->Guid == nullptr ||
        Entry->Notify == nullptr || Entries.size() == kMaxListLength) {
      Owner.Note("NotifyPpi refused: a descriptor without a notify type, GUID or function, or an unterminated list");
      return EFI_INVALID_PARAMETER;
    }
    Entries.push_back(Entry);
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  auto Fault = CheckFault("NotifyPpi", Entries.front()->Guid);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *Entry : Entries) {
    NotifyList.push_back(Entry);
    unsigned Number = (unsigned)NotifyList.size();
    Event E{EventKind::PpiCall, 0, Number};
    E.Text = "PEI core: notify #" + std::to_string(Number) + " registered: " +
             FunctionName((const void *)Entry->Notify) + " awaits " + DxeServices::GuidName(*Entry->Guid);
    Owner.Record(std::move(E));
    // A callback for a PPI that is already installed runs at once.
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Installed = PpiList;
      for (const EFI_PEI_PPI_DESCRIPTOR *Ppi : Installed) {
        if (GuidEqual(*Ppi->Guid, *Entry->Guid)) {
          RunNotify(Number, Entry, Ppi);
        }
      }
    }
  }
  return AfterWork(Fault, EFI_SUCCESS);
}

void PeiCore::RunNotify(unsigned Number, const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, const EFI_PEI_PPI_DESCRIPTOR *Ppi) {
  Owner.Record(Event{EventKind::NotifyRun, 0, Number, 0, 0, 0,
                     FunctionName((const void *)Notify->Notify) + " for " + DxeServices::GuidName(*Ppi->Guid)});
  EFI_STATUS Status = Notify->Notify((EFI_PEI_SERVICES **)PeiServices(),
                                     const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify), Ppi->Ppi);
  Event E{EventKind::PpiCall, 0, Number, 0, Status};
  E.Text = "PEI core: " + FunctionName((const void *)Notify->Notify) + " returned " + StatusName(Status);
  Owner.Record(std::move(E));
}

EFI_STATUS PeiCore::Locate(const EFI_GUID &Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, void **Ppi) {
  auto Fault = CheckFault("LocatePpi", &Guid);
  EFI_STATUS Status = Fault.value_or(EFI_NOT_FOUND);
  if (!ReplacesWork(Fault)) {
    Status = EFI_NOT_FOUND;
    UINTN Seen = 0;
    for (const EFI_PEI_PPI_DESCRIPTOR *Entry : PpiList) {
      if (GuidEqual(*Entry->Guid, Guid) && Seen++ == Instance) {
        *Ppi = Entry->Ppi;
        if (Descriptor != nullptr) {
          *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Entry);
        }
        Status = EFI_SUCCESS;
        break;
      }
    }
    Status = AfterWork(Fault, Status);
  }
  Owner.Record(Event{EventKind::ProtocolLocated, 0, Instance, 0, Status, 0, InstanceText(Guid, Instance)});
  return Status;
}

void *PeiCore::Find(const EFI_GUID &Guid, unsigned Instance) const {
  unsigned Seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *Entry : PpiList) {
    if (GuidEqual(*Entry->Guid, Guid) && Seen++ == Instance) {
      return Entry->Ppi;
    }
  }
  return nullptr;
}

unsigned PeiCore::Count(const EFI_GUID &Guid) const {
  unsigned Seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *Entry : PpiList) {
    Seen += GuidEqual(*Entry->Guid, Guid) ? 1 : 0;
  }
  return Seen;
}

} // namespace sim
