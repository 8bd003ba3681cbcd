// The Setup item control protocol of the platform, the late-init trigger's
// installation, and the platform's call of the board hooks' MAC collection.
#include "sim/SetupItems.h"
#include "sim/Description.h"

#include "BoardGuids.h"

#include <algorithm>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {
uint64_t gLateInitTriggerBeforeEntry;
constexpr uint8_t kBufferMarker = 0xA5;
} // namespace

void SetupItemControl::Install() { Owner.Dxe.Install(gSetupItemControlProtocolGuid, &Record); }

EFI_STATUS EFIAPI SetupItemControl::HideItemThunk(const CHAR8 *Name, UINT16 Item) {
  Board &B = Board::Current();
  SetupItemControl &Peer = SetupItemsOf(B);
  Peer.Requests.push_back(Item);
  if (Peer.Answer != EFI_SUCCESS) {
    B.Note("HideItem(" + std::to_string(Item) + ") refused");
    return Peer.Answer;
  }
  if (std::find(Peer.Hidden.begin(), Peer.Hidden.end(), Item) == Peer.Hidden.end()) {
    Peer.Hidden.push_back(Item);
  }
  Event E{EventKind::SetupItemHidden};
  E.Value = Item;
  E.Text = Name == nullptr ? "" : std::string(Name, strnlen(Name, 64));
  B.Record(std::move(E));
  return EFI_SUCCESS;
}

SetupItemControl &SetupItemsOf(Board &B) {
  if (!B.SetupItems) {
    B.SetupItems = std::make_shared<SetupItemControl>(B);
  }
  return *B.SetupItems;
}

void InstallLateInitTriggerNow(Board &B) { B.Dxe.Install(gLateInitTriggerProtocolGuid, &gLateInitTriggerBeforeEntry); }

void ApplySetupItems(const SetupItemsDescription &D, Board &B) {
  if (D.Mode != "absent") {
    SetupItemControl &Peer = SetupItemsOf(B);
    Peer.Answer = D.Mode == "failing" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    Peer.Install();
  }
  if (D.TriggerBeforeEntry) {
    B.Note("platform: install LateInitTriggerProtocol before the driver's entry");
    InstallLateInitTriggerNow(B);
  }
}

void ParseSetupItemControl(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  D.SetupItems.Mode = R.String(Node, Path);
  if (D.SetupItems.Mode != "present" && D.SetupItems.Mode != "absent" && D.SetupItems.Mode != "failing") {
    R.Fail(Path, "\"present\", \"absent\" or \"failing\"");
  }
}

void ParseTriggerBeforeEntry(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  D.SetupItems.TriggerBeforeEntry = R.Boolean(Node, Path);
}

void GetMacAddressesAction(Board &B, const json &) {
  struct Hooks {
    void *Slots[4];
    EFI_STATUS(EFIAPI *GetOnboardMacAddresses)(UINT8 *First, UINT8 *Second);
  };
  auto *Protocol = static_cast<Hooks *>(B.Dxe.Find(gBoardHooksProtocolGuid));
  if (Protocol == nullptr || Protocol->GetOnboardMacAddresses == nullptr) {
    B.Note("board hooks protocol not installed: no MAC addresses asked for");
    return;
  }
  uint8_t First[10];
  uint8_t Second[19];
  std::memset(First, kBufferMarker, sizeof First);
  std::memset(Second, kBufferMarker, sizeof Second);
  EFI_STATUS Status = Protocol->GetOnboardMacAddresses(First, Second);
  if (Status != EFI_SUCCESS) {
    B.Note("GetOnboardMacAddresses returned an error");
  }
  auto RecordList = [&](const char *Name, const uint8_t *List, size_t Size, unsigned Capacity) {
    Event E{EventKind::MacList};
    E.Text = Name;
    bool Untouched = std::all_of(List, List + Size, [](uint8_t Byte) { return Byte == kBufferMarker; });
    if (Untouched) {
      E.Text += ", untouched";
      E.Bytes.assign(List, List + Size);
    } else {
      unsigned Count = List[0] <= Capacity ? List[0] : Capacity;
      E.Text += ", " + std::to_string(List[0]) + (List[0] == 1 ? " entry" : " entries");
      E.Bytes.assign(List, List + 1 + 6 * Count);
    }
    B.Record(std::move(E));
  };
  RecordList("list A (device 1)", First + 3, 7, 1);
  RecordList("list B (devices 2-4)", Second, 19, 3);
}

} // namespace sim
