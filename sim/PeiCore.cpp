// The PEI core of the virtual board: PPI database, notify dispatch, pool and
// the services pointer below the IDT.
#include "sim/PeiCore.h"
#include "sim/Board.h"
#include "sim/Description.h"

#include "BoardGuids.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// A descriptor list that never ends is bad input, not a reason to hang.
constexpr unsigned kMaxListLength = 64;
// Start sizes its block as one 64-bit word for the services pointer followed by 256 gates of 8
// bytes each, 2048 bytes of IDT.
constexpr unsigned kIdtEntries = 256;
constexpr unsigned kIdtEntrySize = 8;

// The service functions below receive no object of their own, so they reach the PEI core through
// the board that is current when the firmware calls them.
PeiCore &Core() { return Board::Current().Pei; }

// Names a lookup for the trace; instance 0 is left unsaid, so the second match of a GUID reads
// "PPI <name> (instance 1)".
std::string InstanceText(const EFI_GUID &Guid, UINTN Instance) {
  std::string Text = "PPI " + DxeServices::GuidName(Guid);
  if (Instance != 0) {
    Text += " (instance " + std::to_string(Instance) + ")";
  }
  return Text;
}

// Passes the list's address to Install as a number; Install reads the descriptors from firmware
// memory itself, and the services argument is not used.
EFI_STATUS EFIAPI SimInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  return Core().Install((uint64_t)(uintptr_t)PpiList);
}

// Reinstalling is not offered: every call answers EFI_UNSUPPORTED and leaves the database
// unchanged.
EFI_STATUS EFIAPI SimReInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *,
                                  const EFI_PEI_PPI_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}

// Only Guid and Ppi must be non-null. The outputs are written only when the status is not an
// error, so after EFI_NOT_FOUND or an injected failure the caller's variables keep their old
// values.
EFI_STATUS EFIAPI SimLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t FoundDescriptor = 0, FoundPpi = 0;
  EFI_STATUS Status = Core().Locate(*Guid, Instance, &FoundDescriptor, &FoundPpi);
  if (!EFI_ERROR(Status)) {
    *Ppi = (VOID *)(uintptr_t)FoundPpi;
    if (Descriptor != nullptr) {
      *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)(uintptr_t)FoundDescriptor;
    }
  }
  return Status;
}

// Like InstallPpi, hands only the list's address on; Notify does the reading and checking.
EFI_STATUS EFIAPI SimNotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  return Core().Notify((uint64_t)(uintptr_t)NotifyList);
}

// The null check comes before CheckFault, so a call with a null Buffer is neither counted toward a
// fault's call number nor faulted. A fault for which ReplacesWork holds returns its status without
// allocating; otherwise AfterWork turns the fault and EFI_SUCCESS into the final status.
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
  // The fresh block is filled before the caller sees it, and the allocation is traced as PEI
  // boot-services data.
  FillFreshPool(Block, Size);
  *Buffer = Block;
  B.Record(Event{EventKind::PoolAllocated, 0, (uint64_t)(uintptr_t)Block, Size, EfiBootServicesData, 0, "PEI"});
  return AfterWork(Fault, EFI_SUCCESS);
}

} // namespace

// Everything a boot changes in the PEI core and its platform goes to Owner.Keep: the services
// pointer, both lists, the faults with their counts, the multiplexer, the BMC request count and
// the programmed tables.
void PeiCore::KeepState() {
  Owner.Keep(ServicesPointer, PpiList, NotifyList, Faults, Platform.Mux, Platform.BmcRequests, Platform.Programmed);
}

// ServicesPointer points at the native table so that PeiServices() can hand out the double pointer
// PEI code expects.
PeiCore::PeiCore(Board &OwnerBoard) : Platform(OwnerBoard), Owner(OwnerBoard) {
  Services.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Services.Hdr.HeaderSize = sizeof Services;
  Services.InstallPpi = SimInstallPpi;
  Services.ReInstallPpi = SimReInstallPpi;
  Services.LocatePpi = SimLocatePpi;
  Services.NotifyPpi = SimNotifyPpi;
  Services.AllocatePool = SimPeiAllocatePool;
  ServicesPointer = &Services;
}

void PeiCore::Start() {
  // Room below the IDT for the services word of either pointer width.
  auto *Block = (uint8_t *)Owner.Ram.Allocate(sizeof(uint64_t) + kIdtEntries * kIdtEntrySize);
  // IdtBase lies just past the reserved word, so the services pointer always sits immediately
  // below the IDT.
  Owner.IdtBase = (uint64_t)(uintptr_t)(Block + sizeof(uint64_t));
  uint64_t Word = Owner.Firmware->PeiServices(Owner);
  unsigned Width = Owner.Firmware->PeiWordSize();
  // The word goes into the top Width bytes of the reserved slot, ending at the IDT base: a 4-byte
  // word fills block offsets 4 to 7, an 8-byte word offsets 0 to 7. On a little-endian host those
  // are the low bytes of Word.
  std::memcpy(Block + sizeof(uint64_t) - Width, &Word, Width);
}

// An entry with a GUID matches only calls that pass an equal GUID, so it never matches
// AllocatePool, which passes null. Call 0 fires on every match; Call N only on the Nth matching
// call.
std::optional<EFI_STATUS> PeiCore::CheckFault(const char *Service, const EFI_GUID *Guid) {
  std::optional<EFI_STATUS> Hit;
  for (Fault &F : Faults) {
    if (F.Service != Service) {
      continue;
    }
    if (F.Guid && (Guid == nullptr || !GuidEqual(*F.Guid, *Guid))) {
      continue;
    }
    // Each entry counts every matching call (as the DXE faults do).
    F.Seen++;
    // The first entry that fires supplies the status. Example: entries {LocatePpi, call 2} then
    // {LocatePpi, call 0}: on the first call both count 1 and the second entry fires; on the
    // second call the first entry fires.
    if (!Hit && (F.Call == 0 || F.Call == F.Seen)) {
      Hit = F.Status;
    }
  }
  // The note says "failure" for an error code and "status" for any other injected value.
  if (Hit) {
    Owner.Note(std::string("injected ") + (EFI_ERROR(*Hit) ? "failure" : "status") + ": PEI " + Service + " returns " +
               StatusName(*Hit));
  }
  return Hit;
}

// The fallback text, for example "function at 0x1F00", is passed to the board for an address it
// has no better name for; 40 bytes hold the prefix and sixteen hex digits.
std::string PeiCore::FunctionName(uint64_t Function) const {
  char Text[40];
  std::snprintf(Text, sizeof Text, "function at 0x%llX", (unsigned long long)Function);
  return Owner.FunctionName(Function, Text);
}

bool PeiCore::ReadList(uint64_t List, uint64_t TypeFlags, const char *Service, std::vector<PpiRecord> &Out) {
  unsigned Width = Owner.Firmware->PeiWordSize();
  // Each descriptor is three words of the firmware's width (flags, GUID address, interface), so
  // the stride is 12 bytes for 4-byte words and 24 for 8-byte ones.
  for (uint64_t Entry = List;; Entry += 3 * Width) {
    PpiRecord Record;
    uint64_t GuidAddress = 0;
    Record.Descriptor = Entry;
    // A zero list address, reaching the 65th entry without a terminator, or any word out of reach
    // makes the entry unreadable; Out may then hold the entries read so far, which callers
    // discard.
    bool Readable = List != 0 && Out.size() < kMaxListLength && Owner.ReadFirmwareMemory(Entry, &Record.Flags, Width) &&
                    Owner.ReadFirmwareMemory(Entry + Width, &GuidAddress, Width) &&
                    Owner.ReadFirmwareMemory(Entry + 2 * Width, &Record.Interface, Width);
    // Every entry needs a flag of TypeFlags and a readable GUID; notify entries also need a
    // non-zero function, while a PPI entry may carry a zero interface.
    if (!Readable || (Record.Flags & TypeFlags) == 0 || GuidAddress == 0 ||
        !Owner.ReadFirmwareMemory(GuidAddress, &Record.Guid, sizeof(EFI_GUID)) ||
        (TypeFlags != EFI_PEI_PPI_DESCRIPTOR_PPI && Record.Interface == 0)) {
      Owner.Note(std::string(Service) + " refused: a descriptor without its flag, GUID or function, out of reach, or "
                                        "an unterminated list");
      return false;
    }
    Out.push_back(Record);
    // The terminating entry is itself kept before the list ends.
    if ((Record.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return true;
    }
  }
}

EFI_STATUS PeiCore::Install(uint64_t List) {
  // Check the whole list first: a bad entry installs nothing.
  std::vector<PpiRecord> Entries;
  // Every malformed list answers EFI_INVALID_PARAMETER; ReadList has already noted the reason.
  if (!ReadList(List, EFI_PEI_PPI_DESCRIPTOR_PPI, "InstallPpi", Entries)) {
    return EFI_INVALID_PARAMETER;
  }
  // Entries is non-empty here, since ReadList succeeds only after keeping a terminated entry; the
  // fault is matched against the first entry's GUID alone.
  auto Fault = CheckFault("InstallPpi", &Entries.front().Guid);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  // PPIs are appended in list order after earlier ones, so instance numbers in Locate count across
  // installs in installation order.
  for (const PpiRecord &Entry : Entries) {
    PpiList.push_back(Entry);
    Owner.Record(Event{EventKind::PpiInstalled, 0, Entry.Interface, 0, 0, 0, DxeServices::GuidName(Entry.Guid)});
  }
  // Every callback registered for one of these PPIs runs now, in the order
  // of registration. A notify function may itself install or register more.
  for (const PpiRecord &Entry : Entries) {
    // Indexing against the current size lets a notify function register more callbacks during the
    // loop; those appended entries are reached by this loop as well.
    for (size_t Index = 0; Index < NotifyList.size(); Index++) {
      // A copy, because a registration inside the callback can reallocate NotifyList while
      // RunNotify still uses the record.
      PpiRecord Notify = NotifyList[Index];
      if ((Notify.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && GuidEqual(Notify.Guid, Entry.Guid)) {
        // Notify numbers are 1-based positions in NotifyList, the same numbers Notify traced at
        // registration.
        RunNotify((unsigned)Index + 1, Notify, Entry);
      }
    }
  }
  return AfterWork(Fault, EFI_SUCCESS);
}

// Wraps one PPI in a single terminated descriptor built in the firmware's memory and installs it
// as a firmware call would, so faults, trace and waiting callbacks apply alike.
EFI_STATUS PeiCore::InstallInterface(const EFI_GUID &Guid, uint64_t Ppi) {
  uint64_t Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  return Install(Owner.Firmware->MakePpiDescriptor(Flags, Guid, Ppi));
}

EFI_STATUS PeiCore::Notify(uint64_t List) {
  std::vector<PpiRecord> Entries;
  if (!ReadList(List, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES, "NotifyPpi", Entries)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Fault = CheckFault("NotifyPpi", &Entries.front().Guid);
  if (ReplacesWork(Fault)) {
    return *Fault;
  }
  // Each entry is appended before the next is handled, so its number is its 1-based position in
  // NotifyList.
  for (const PpiRecord &Entry : Entries) {
    NotifyList.push_back(Entry);
    unsigned Number = (unsigned)NotifyList.size();
    Event E{EventKind::PpiCall, 0, Number};
    E.Text = "PEI core: notify #" + std::to_string(Number) + " registered: " + FunctionName(Entry.Interface) +
             " awaits " + DxeServices::GuidName(Entry.Guid);
    Owner.Record(std::move(E));
    // A callback for a PPI that is already installed runs at once.
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      // A copy is walked because the callback may install PPIs and grow PpiList; those new PPIs
      // are missing from the copy, but Install runs this already registered callback for them
      // itself.
      std::vector<PpiRecord> Installed = PpiList;
      for (const PpiRecord &Ppi : Installed) {
        if (GuidEqual(Ppi.Guid, Entry.Guid)) {
          RunNotify(Number, Entry, Ppi);
        }
      }
    }
  }
  return AfterWork(Fault, EFI_SUCCESS);
}

// The notify function gets its own descriptor's address and the PPI's interface through the
// firmware; the status it returns is only traced.
void PeiCore::RunNotify(unsigned Number, const PpiRecord &Notify, const PpiRecord &Ppi) {
  Owner.Record(Event{EventKind::NotifyRun, 0, Number, 0, 0, 0,
                     FunctionName(Notify.Interface) + " for " + DxeServices::GuidName(Ppi.Guid)});
  EFI_STATUS Status = Owner.Firmware->CallPeiNotify(Owner, Notify.Interface, Notify.Descriptor, Ppi.Interface);
  Event E{EventKind::PpiCall, 0, Number, 0, Status};
  E.Text = "PEI core: " + FunctionName(Notify.Interface) + " returned " + StatusName(Status);
  Owner.Record(std::move(E));
}

EFI_STATUS PeiCore::Locate(const EFI_GUID &Guid, UINTN Instance, uint64_t *Descriptor, uint64_t *Ppi) {
  auto Fault = CheckFault("LocatePpi", &Guid);
  // This preset survives only when the fault replaces the lookup; otherwise the search below
  // starts again from EFI_NOT_FOUND.
  EFI_STATUS Status = Fault.value_or(EFI_NOT_FOUND);
  if (!ReplacesWork(Fault)) {
    Status = EFI_NOT_FOUND;
    UINTN Seen = 0;
    for (const PpiRecord &Entry : PpiList) {
      // Seen counts only matching entries and compares before it increments: Instance 0 is the
      // first match. Example: PPIs A, B, A and Instance 1 for A stop at the third entry.
      if (GuidEqual(Entry.Guid, Guid) && Seen++ == Instance) {
        if (Ppi != nullptr) {
          *Ppi = Entry.Interface;
        }
        if (Descriptor != nullptr) {
          *Descriptor = Entry.Descriptor;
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

// Same instance rule as Locate, without faults or trace; null when fewer than Instance + 1 PPIs
// have the GUID.
void *PeiCore::Find(const EFI_GUID &Guid, unsigned Instance) const {
  unsigned Seen = 0;
  for (const PpiRecord &Entry : PpiList) {
    if (GuidEqual(Entry.Guid, Guid) && Seen++ == Instance) {
      return (void *)(uintptr_t)Entry.Interface;
    }
  }
  return nullptr;
}

// Counts every installed instance of the GUID, duplicates included.
unsigned PeiCore::Count(const EFI_GUID &Guid) const {
  unsigned Seen = 0;
  for (const PpiRecord &Entry : PpiList) {
    Seen += GuidEqual(Entry.Guid, Guid) ? 1 : 0;
  }
  return Seen;
}

} // namespace sim
