// The boot runner of the virtual board.
#include "sim/Runner.h"
#include "sim/Dispatch.h"
#include "sim/Platform.h"
#include "sim/SetupItems.h"
#include "sim/DebugBoard.h"
#include "sim/S3Board.h"

#include "BoardGuids.h"
#include "HeapBuffer.h"

#include <cstring>

namespace sim {

const char *EndName(BootRecord::End How) {
  switch (How) {
  case BootRecord::End::Completed: return "completed";
  case BootRecord::End::Reset: return "reset";
  case BootRecord::End::Halted: return "halted";
  case BootRecord::End::DeadLoop: return "dead loop";
  case BootRecord::End::Fault: return "image fault";
  }
  return "?";
}

namespace {

// What an earlier driver leaves when it built the shared heap buffer list:
// the protocol, with an empty list, in board RAM.
void InstallEarlierHeapBufferList(Board &B) {
  auto *Interface = static_cast<HeapBufferListInterface *>(B.Ram.Allocate(sizeof(HeapBufferListInterface)));
  Interface->Revision = 0;
  Interface->ListHead.ForwardLink = &Interface->ListHead;
  Interface->ListHead.BackLink = &Interface->ListHead;
  B.Note("an earlier driver built the heap buffer list");
  B.Dxe.Install(gHeapBufferListProtocolGuid, Interface);
}

} // namespace

void ApplyDescription(const BoardDescription &D, Board &B) {
  for (const auto &[Index, Value] : D.Msrs) {
    B.Msrs[Index] = Value;
  }
  std::memcpy(B.Dr, D.Dr, sizeof B.Dr);
  B.Cr4 = D.Cr4;
  B.DebugAgentAnswer = D.DebugAgentAnswer;
  B.TscPerUs = D.TscPerUs;
  for (const auto &[Token, Value] : D.Tokens) {
    B.Pcd.Preset(Token, Value);
  }
  B.Dxe.Faults = D.Faults;
  ApplyPeiDescription(D.Pei, B);
  ApplyPci(D.Pci, B);
  ApplySetupItems(D.SetupItems, B);
  ApplyDebugDescription(D, B);
  ApplyS3Description(D, B);
  if (D.HobListPresent) {
    B.Dxe.AddConfigurationTable(gEfiHobListGuid, BuildHobList(B.Ram, D.Hobs, D.HobListEnded));
  }
  if (D.Document.value("heapBufferListBeforeStart", false)) {
    InstallEarlierHeapBufferList(B);
  }
}

namespace {

// ImageEntry of the DXE driver, as the dispatcher calls it.
EFI_STATUS StartDxeDriver(Board &B) {
  // The image as the board's settings patch leaves it.
  EFI_STATUS Status = B.Firmware->RunDxeEntry(B, MapDebugSettings(B));
  NoteS3Record(B);
  char Text[64];
  std::snprintf(Text, sizeof Text, "image entry returned 0x%llX", (unsigned long long)Status);
  B.Note(Text);
  return Status;
}

} // namespace

std::optional<EFI_STATUS> RunDxePhase(Board &B, const BoardDescription &D) {
  B.Record(PhaseEvent(kPhaseDxeStartup));
  if (D.PcdProtocol == "present") {
    InstallPcdProtocolNow(B);
  }
  // The dispatcher starts the driver once its dependency expression holds,
  // and looks again after every platform step until it does.
  std::optional<EFI_STATUS> Status;
  bool Waiting = false;
  auto Dispatch = [&]() {
    const DepexVerdict Verdict = EvaluateBoardConfigDxeDepex(B);
    if (Verdict.Holds) {
      if (Waiting) {
        B.Note("dispatcher: the dependency expression of BoardConfigDxe holds now; the driver starts");
      }
      Status = StartDxeDriver(B);
    } else if (!Waiting) {
      Waiting = true;
      B.Note("dispatcher: BoardConfigDxe waits for its dependency expression: " +
             (Verdict.Fault.empty() ? MissingText(Verdict) + " not installed" : Verdict.Fault));
    }
  };
  Dispatch();
  B.Record(PhaseEvent(kPhasePlatform));
  for (const PlatformStep &Step : D.Steps) {
    const PlatformAction &Action = PlatformActions().at(Step.Action);
    B.Note(std::string("platform: ") + Action.Help);
    Action.Run(B, Step.Arguments);
    NoteS3Record(B);
    if (!Status) {
      Dispatch();
    }
  }
  if (!Status) {
    B.Note("dispatcher: BoardConfigDxe never started");
  }
  return Status;
}

Runner::Runner(BoardDescription Description) : D(std::move(Description)) {}

std::vector<BootRecord> Runner::Run() {
  std::vector<BootRecord> Boots;
  uint8_t Cmos[256] = {};
  if (!D.Cmos.empty()) {
    std::memcpy(Cmos, D.Cmos.data(), D.Cmos.size());
  }
  for (unsigned Number = 1; Number <= D.MaxBoots; Number++) {
    auto B = std::make_unique<Board>();
    B->BootNumber = Number;
    if (DxePoolAbove4G) {
      B->Ram.AddHighArena();
    }
    if (Way) {
      B->Firmware = Way(*B);
    }
    std::memcpy(B->Cmos, Cmos, sizeof Cmos);
    B->Note("boot " + std::to_string(Number) + " of board " + (D.Name.empty() ? "(unnamed)" : D.Name));
    ApplyDescription(D, *B);
    if (Prepare) {
      Prepare(*B);
    }
    BootRecord Record;
    Record.Number = Number;
    {
      AttachedBoard Attach(*B);
      try {
        if (D.Pei.Present) {
          RunPeiPhase(*B, D.Pei); // PEI first: the tokens it writes are what DXE reads
        }
        Record.EntryStatus = RunDxePhase(*B, D);
        Record.How = BootRecord::End::Completed;
      } catch (const BoardStop &Stop) {
        switch (Stop.Why) {
        case BoardStop::Reason::Reset: Record.How = BootRecord::End::Reset; break;
        case BoardStop::Reason::Halt: Record.How = BootRecord::End::Halted; break;
        case BoardStop::Reason::DeadLoop: Record.How = BootRecord::End::DeadLoop; break;
        case BoardStop::Reason::Fault: Record.How = BootRecord::End::Fault; break;
        }
      }
      if (B->Debug) {
        B->Debug->FlushText();
      }
    }
    Record.Halt = B->Halted && Record.How == BootRecord::End::Halted ? B->Halted : std::nullopt;
    Record.TimeUs = B->TimeUs();
    std::memcpy(Cmos, B->Cmos, sizeof Cmos);
    // The boot is over: its RAM goes back, so that the next boot (and the
    // next run) finds the arena at the same address.
    B->Ram.Release();
    BoardList.push_back(std::move(B));
    Boots.push_back(Record);
    if (Record.How != BootRecord::End::Reset) {
      break;
    }
  }
  return Boots;
}

} // namespace sim
