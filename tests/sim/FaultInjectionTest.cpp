// Injected statuses at every injectable service, DXE and PEI: an error
// replaces the call's work, a warning lets the call do its work and is
// returned in place of its success.
#include "sim/Board.h"
#include "sim/Runner.h"

#include "BoardGuids.h"
#include "dxe/core/Driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const EFI_GUID kFaultGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A service call on a fresh board: the status it returned and whether its
// work was done.
struct Outcome {
  EFI_STATUS Status;
  bool Worked;
};

struct ServiceCase {
  const char *Service;
  std::function<Outcome(sim::Board &)> Call;
};

unsigned gNotifyRuns;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { gNotifyRuns++; }
EFI_STATUS EFIAPI CountPeiNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  gNotifyRuns++;
  return EFI_SUCCESS;
}

EFI_EVENT NewEvent() {
  EFI_EVENT Event = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event);
  return Event;
}

const ServiceCase kDxeCases[] = {
    {"AllocatePool",
     [](sim::Board &) {
       VOID *Buffer = nullptr;
       EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, 16, &Buffer);
       return Outcome{Status, Buffer != nullptr};
     }},
    {"FreePool",
     [](sim::Board &B) {
       void *Block = B.Ram.Allocate(16, EfiBootServicesData);
       EFI_STATUS Status = gBS->FreePool(Block);
       return Outcome{Status, B.Ram.Find(Block)->Freed};
     }},
    {"CreateEvent",
     [](sim::Board &) {
       EFI_EVENT Event = nullptr;
       EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event);
       return Outcome{Status, Event != nullptr};
     }},
    {"CreateEventEx",
     [](sim::Board &) {
       EFI_EVENT Event = nullptr;
       EFI_STATUS Status =
           gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &kFaultGuid, &Event);
       return Outcome{Status, Event != nullptr};
     }},
    {"SignalEvent",
     [](sim::Board &) {
       EFI_EVENT Event = NewEvent();
       EFI_STATUS Status = gBS->SignalEvent(Event);
       return Outcome{Status, gNotifyRuns == 1};
     }},
    {"InstallProtocolInterface",
     [](sim::Board &B) {
       static uint64_t Interface;
       EFI_HANDLE Handle = nullptr;
       EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &kFaultGuid, EFI_NATIVE_INTERFACE, &Interface);
       return Outcome{Status, B.Dxe.Find(kFaultGuid) == &Interface};
     }},
    {"RegisterProtocolNotify",
     [](sim::Board &B) {
       EFI_EVENT Event = NewEvent();
       VOID *Registration = nullptr;
       EFI_STATUS Status = gBS->RegisterProtocolNotify(&kFaultGuid, Event, &Registration);
       static uint64_t Interface;
       B.Dxe.Install(kFaultGuid, &Interface);
       return Outcome{Status, gNotifyRuns == 1};
     }},
    {"LocateProtocol",
     [](sim::Board &B) {
       static uint64_t Interface;
       B.Dxe.Install(kFaultGuid, &Interface);
       VOID *Found = nullptr;
       EFI_STATUS Status = gBS->LocateProtocol(&kFaultGuid, nullptr, &Found);
       return Outcome{Status, Found == &Interface};
     }},
};

const ServiceCase kPeiCases[] = {
    {"AllocatePool",
     [](sim::Board &B) {
       VOID *Buffer = nullptr;
       EFI_STATUS Status = B.Pei.Services.AllocatePool(B.Pei.PeiServices(), 16, &Buffer);
       return Outcome{Status, Buffer != nullptr};
     }},
    {"InstallPpi",
     [](sim::Board &B) {
       static uint64_t Ppi;
       static EFI_PEI_PPI_DESCRIPTOR Descriptor = {
           EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kFaultGuid, &Ppi};
       EFI_STATUS Status = B.Pei.Services.InstallPpi(B.Pei.PeiServices(), &Descriptor);
       return Outcome{Status, B.Pei.Find(kFaultGuid) == &Ppi};
     }},
    {"NotifyPpi",
     [](sim::Board &B) {
       static uint64_t Ppi;
       static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {
           EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kFaultGuid,
           CountPeiNotify};
       EFI_STATUS Status = B.Pei.Services.NotifyPpi(B.Pei.PeiServices(), &Notify);
       B.Pei.InstallInterface(kFaultGuid, &Ppi);
       return Outcome{Status, gNotifyRuns == 1};
     }},
    {"LocatePpi",
     [](sim::Board &B) {
       static uint64_t Ppi;
       B.Pei.InstallInterface(kFaultGuid, &Ppi);
       VOID *Found = nullptr;
       EFI_STATUS Status = B.Pei.Services.LocatePpi(B.Pei.PeiServices(), &kFaultGuid, 0, nullptr, &Found);
       return Outcome{Status, Found == &Ppi};
     }},
};

// Runs each case on a fresh board with every call of its service answering
// Injected.
void CheckServices(const ServiceCase *Cases, size_t Count, bool Pei, EFI_STATUS Injected) {
  for (size_t Index = 0; Index < Count; Index++) {
    const ServiceCase &Case = Cases[Index];
    SCOPED_TRACE(std::string(Pei ? "PEI " : "DXE ") + Case.Service);
    sim::Board B;
    sim::AttachedBoard Attach(B);
    gBS = &B.Dxe.BootServices;
    gNotifyRuns = 0;
    B.Pei.Start();
    (Pei ? B.Pei.Faults : B.Dxe.Faults) = {{Case.Service, {}, {}, 0, Injected}};
    Outcome Result = Case.Call(B);
    EXPECT_EQ(Result.Status, Injected);
    EXPECT_EQ(Result.Worked, !EFI_ERROR(Injected));
  }
}

TEST(FaultInjection, AWarningLetsEveryServiceDoItsWork) {
  CheckServices(kDxeCases, std::size(kDxeCases), false, EFI_WARN_UNKNOWN_GLYPH);
  CheckServices(kPeiCases, std::size(kPeiCases), true, EFI_WARN_BUFFER_TOO_SMALL);
}

TEST(FaultInjection, AnErrorReplacesEveryServicesWork) {
  CheckServices(kDxeCases, std::size(kDxeCases), false, EFI_DEVICE_ERROR);
  CheckServices(kPeiCases, std::size(kPeiCases), true, EFI_OUT_OF_RESOURCES);
}

// Several entries on one service: each counts every matching call from 1,
// so its `call` is the Nth call whatever the other entries took; when two
// pick the same call, the first in the list gives its status.
TEST(FaultInjection, EntriesOnOneServiceEachCountEveryCall) {
  struct Case {
    const char *Name;
    std::vector<std::pair<unsigned, EFI_STATUS>> Entries; // call, status
    std::vector<EFI_STATUS> Calls;                        // what calls 1 to 4 return
  } Cases[] = {
      {"calls 1 and 2", {{1, EFI_DEVICE_ERROR}, {2, EFI_OUT_OF_RESOURCES}},
       {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS}},
      {"calls 2 and 1, listed the other way", {{2, EFI_DEVICE_ERROR}, {1, EFI_OUT_OF_RESOURCES}},
       {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS}},
      {"both on call 3: the first listed", {{3, EFI_DEVICE_ERROR}, {3, EFI_OUT_OF_RESOURCES}},
       {EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS}},
      {"call 3 before every call", {{3, EFI_DEVICE_ERROR}, {0, EFI_WARN_UNKNOWN_GLYPH}},
       {EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_UNKNOWN_GLYPH, EFI_DEVICE_ERROR, EFI_WARN_UNKNOWN_GLYPH}},
  };
  for (bool Pei : {false, true}) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(std::string(Pei ? "PEI: " : "DXE: ") + C.Name);
      sim::Board B;
      sim::AttachedBoard Attach(B);
      gBS = &B.Dxe.BootServices;
      B.Pei.Start();
      auto &Faults = Pei ? B.Pei.Faults : B.Dxe.Faults;
      for (const auto &[Call, Status] : C.Entries) {
        Faults.push_back({"AllocatePool", {}, {}, Call, Status});
      }
      std::vector<EFI_STATUS> Seen;
      for (size_t Call = 0; Call < C.Calls.size(); Call++) {
        VOID *Buffer = nullptr;
        Seen.push_back(Pei ? B.Pei.Services.AllocatePool(B.Pei.PeiServices(), 16, &Buffer)
                           : gBS->AllocatePool(EfiBootServicesData, 16, &Buffer));
      }
      EXPECT_EQ(Seen, C.Calls);
    }
  }
}

// The driver takes a warning from LocateProtocol as success and uses the
// interface. Its look-up of the shared heap buffer list comes before anyone
// installed one: with the warning injected the look-up still reports that it
// found nothing, the driver installs the list itself, and the debug-trap
// channel (DR3 set) uses it; the boot completes.
TEST(FaultInjection, ABootWithAWarningFromLocateProtocolCompletes) {
  sim::Runner R(sim::LoadBoardDescription(TEST_BOARDS_DIR "/boots-warning-locate-heap-list.json"));
  auto Boots = R.Run();
  ASSERT_EQ(Boots.size(), 1u);
  EXPECT_EQ(Boots[0].How, sim::BootRecord::End::Completed);
  std::vector<EFI_STATUS> Answers;
  for (const sim::Event &E : R.Boards()[0]->Log.Of(sim::EventKind::ProtocolLocated)) {
    if (E.Text == "HeapBufferListProtocol") {
      Answers.push_back(E.Value);
    }
  }
  EXPECT_EQ(Answers, std::vector<EFI_STATUS>{EFI_NOT_FOUND});
}

} // namespace
