// The host way of running the firmware: its sources compiled into this
// program, called directly on the firmware stack, with the board's native
// records as interfaces.
#include "sim/Board.h"
#include "sim/DebugBoard.h"
#include "sim/Firmware.h"
#include "sim/FirmwareStack.h"
#include "sim/Runner.h"

#include "dxe/core/BoardHooks.h"
#include "dxe/core/Driver.h"
#include "dxe/core/LateInit.h"
#include "dxe/s3/QelS3Lib.h"
#include "pei/BoardConfigPei.h"

#include <cstring>
#include <deque>

namespace sim {
namespace {

// Every call into the firmware goes through RunOnFirmwareStack, so it runs on the one firmware
// stack, is refused while another thread's boot is on it, and any exception the firmware's code
// throws (a board stop) comes back out here.
class HostWay : public FirmwareWay {
public:
  // The host is x86-64, so this is 8.
  unsigned PeiWordSize() const override { return sizeof(UINTN); }
  uint64_t PeiServices(Board &B) override { return (uint64_t)(uintptr_t)B.Pei.PeiServices(); }

  EFI_STATUS RunPeiEntry(Board &B) override {
    EFI_STATUS Status = EFI_SUCCESS;
    // The lambda runs before RunOnFirmwareStack returns, so capturing Status by reference is
    // enough to carry the result out.
    RunOnFirmwareStack([&] { Status = BoardConfigPeiEntry(nullptr, B.Pei.PeiServices()); });
    return Status;
  }

  EFI_STATUS RunDxeEntry(Board &B, const DebugSettings *Settings) override {
    // A real boot loads the image afresh; this program runs many boots, so
    // the driver's variables are put back first.
    ResetDxeDriverState();
    if (Settings != nullptr) {
      StoreDebugSettings(*Settings);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    RunOnFirmwareStack([&] { Status = ImageEntry(B.Dxe.ImageHandle, &B.Dxe.SystemTable); });
    return Status;
  }

  // Function is an address the firmware gave the board; in the host build it is a real function
  // pointer and is cast back to one.
  void CallEventNotify(Board &, uint64_t Function, EFI_EVENT Event, uint64_t Context) override {
    RunOnFirmwareStack([&] { reinterpret_cast<EFI_EVENT_NOTIFY>(Function)(Event, (VOID *)(uintptr_t)Context); });
  }

  EFI_STATUS CallPeiNotify(Board &B, uint64_t Function, uint64_t Descriptor, uint64_t Ppi) override {
    EFI_STATUS Status = EFI_SUCCESS;
    RunOnFirmwareStack([&] {
      Status = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(Function)(
          (EFI_PEI_SERVICES **)B.Pei.PeiServices(), (EFI_PEI_NOTIFY_DESCRIPTOR *)(uintptr_t)Descriptor,
          (VOID *)(uintptr_t)Ppi);
    });
    return Status;
  }

  EFI_STATUS CallGetMacAddresses(Board &, uint64_t Function, uint8_t *First, uint8_t *Second) override {
    EFI_STATUS Status = EFI_SUCCESS;
    RunOnFirmwareStack([&] { Status = reinterpret_cast<BOARD_HOOK_GET_MACS>(Function)(First, Second); });
    return Status;
  }

  // The host build takes the board's native records as they are, so the kind is not needed and the
  // address is the record's own.
  uint64_t Offer(BoardInterface, void *Native) override { return (uint64_t)(uintptr_t)Native; }

  uint64_t MakePpiDescriptor(uint64_t Flags, const EFI_GUID &Guid, uint64_t Ppi) override {
    // Deques keep earlier elements in place on push_back, so the GUID pointer in each descriptor
    // and each returned descriptor address stay valid as more are made.
    Guids.push_back(Guid);
    Descriptors.push_back({(UINTN)Flags, &Guids.back(), (VOID *)(uintptr_t)Ppi});
    return (uint64_t)(uintptr_t)&Descriptors.back();
  }

  bool ReadMemory(uint64_t Address, void *Out, uint64_t Size) const override {
    std::memcpy(Out, (const void *)(uintptr_t)Address, Size);
    return true;
  }

  std::string FunctionName(uint64_t Address) const override {
    static const struct {
      const void *Function;
      const char *Name;
    } Known[] = {
        {(const void *)OnLateInitTrigger, "OnLateInitTrigger"},
        {(const void *)QelS3SaveBootScriptLockCallBack, "QelS3SaveBootScriptLockCallBack"},
        {(const void *)QelS3SaveCloseTableCallBack, "QelS3SaveCloseTableCallBack"},
        {(const void *)DetectBoardStraps, "DetectBoardStraps"},
        {(const void *)HandOffChannelTables, "HandOffChannelTables"},
    };
    // An address not in the table (any other firmware function) gives the empty name.
    for (const auto &Entry : Known) {
      if ((uint64_t)(uintptr_t)Entry.Function == Address) {
        return Entry.Name;
      }
    }
    return "";
  }

private:
  // Descriptors of the platform's PPIs, alive as long as the board.
  std::deque<EFI_GUID> Guids;
  std::deque<EFI_PEI_PPI_DESCRIPTOR> Descriptors;
};

} // namespace

// Each call makes a separate way, so the descriptors one board's way makes are not shared with
// another's.
std::shared_ptr<FirmwareWay> HostFirmware() { return std::make_shared<HostWay>(); }

} // namespace sim
