// The Setup item control protocol of the platform, the late-init trigger's
// installation, and the platform's call of the board hooks' MAC collection.
#include "sim/SetupItems.h"
#include "sim/Description.h"
#include "sim/Pci.h"

#include "BoardGuids.h"

#include <algorithm>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {
// Only the address of this variable matters: InstallLateInitTriggerNow installs it as the
// protocol's interface, so every early installation hands out the same non-null pointer.
uint64_t gLateInitTriggerBeforeEntry;
// Both MAC buffers are filled with this byte before the firmware call, so RecordList can tell a
// list the firmware never wrote (every byte still the marker) from one it filled.
constexpr uint8_t kBufferMarker = 0xA5;
} // namespace

// Offers Record, whose first member is HideItemThunk, through the firmware for the Setup item
// control slot, and installs the address that Offer returns under the GUID rather than the address
// of Record.
void SetupItemControl::Install() {
  Owner.Dxe.Install(gSetupItemControlProtocolGuid,
                    (void *)(uintptr_t)Owner.Firmware->Offer(BoardInterface::SetupItemControlProtocol, &Record));
}

// The thunk has no object, so it reaches the peer through Board::Current. Each call is appended to
// Requests before Answer is checked, so refused calls are counted too; a refusal adds a note,
// hides nothing and records no SetupItemHidden event.
EFI_STATUS EFIAPI SetupItemControl::HideItemThunk(const CHAR8 *Name, UINT16 Item) {
  Board &B = Board::Current();
  SetupItemControl &Peer = SetupItemsOf(B);
  Peer.Requests.push_back(Item);
  if (Peer.Answer != EFI_SUCCESS) {
    B.Note("HideItem(" + std::to_string(Item) + ") refused");
    return Peer.Answer;
  }
  // Hidden keeps each item once: calling HideItem(7) twice leaves 7 twice in Requests, once in
  // Hidden, and records two events.
  if (std::find(Peer.Hidden.begin(), Peer.Hidden.end(), Item) == Peer.Hidden.end()) {
    Peer.Hidden.push_back(Item);
  }
  Event E{EventKind::SetupItemHidden};
  E.Value = Item;
  // strnlen caps the name at 64 bytes, so a name without a terminator is cut there; a null name
  // gives empty text.
  E.Text = Name == nullptr ? "" : std::string(Name, strnlen(Name, 64));
  B.Record(std::move(E));
  return EFI_SUCCESS;
}

SetupItemControl::SetupItemControl(Board &B) : Owner(B) { Owner.Keep(Answer, Requests, Hidden); }

// Creates the peer on first use; later calls on the same board return that one object.
SetupItemControl &SetupItemsOf(Board &B) {
  if (!B.SetupItems) {
    B.SetupItems = std::make_shared<SetupItemControl>(B);
  }
  return *B.SetupItems;
}

void InstallLateInitTriggerNow(Board &B) { B.Dxe.Install(gLateInitTriggerProtocolGuid, &gLateInitTriggerBeforeEntry); }

// "present" installs a peer that answers EFI_SUCCESS, and "failing" installs one that answers
// EFI_DEVICE_ERROR. "absent" neither creates nor installs it.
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

// Any other string fails through R.Fail, naming the three accepted values.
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
  // Slot 4 of the protocol, read from the firmware's record.
  constexpr uint64_t kSlot4 = 4 * sizeof(uint64_t);
  // Slot 4 lies at byte offset 32 of the interface. A missing protocol, an unreadable slot or a
  // null pointer each end the action with a note before any buffer is allocated.
  uint64_t Protocol = (uint64_t)(uintptr_t)B.Dxe.Find(gBoardHooksProtocolGuid);
  uint64_t Function = 0;
  if (Protocol == 0 || !B.ReadFirmwareMemory(Protocol + kSlot4, &Function, sizeof Function) || Function == 0) {
    B.Note("board hooks protocol not installed: no MAC addresses asked for");
    return;
  }
  // The consumer's two buffers, in board RAM where the firmware can reach
  // them whichever way it runs.
  constexpr size_t kFirstSize = 10, kSecondSize = 19;
  auto *First = static_cast<uint8_t *>(B.Ram.Allocate(kFirstSize));
  auto *Second = static_cast<uint8_t *>(B.Ram.Allocate(kSecondSize));
  if (First == nullptr || Second == nullptr) {
    B.Note("no board memory left for the MAC lists: no MAC addresses asked for");
    return;
  }
  std::memset(First, kBufferMarker, kFirstSize);
  std::memset(Second, kBufferMarker, kSecondSize);
  // The PCI note is taken only when the board already has a PCI part, so this action never creates
  // one.
  EFI_STATUS Status = B.Firmware->CallGetMacAddresses(B, Function, First, Second);
  if (B.Pci) {
    PciOf(B).NoteUnfinishedVpdRead();
  }
  // An error status is only noted; both lists are still recorded as the buffers stand.
  if (Status != EFI_SUCCESS) {
    B.Note("GetOnboardMacAddresses returned an error");
  }
  // A list whose bytes are all still the marker is recorded raw. Otherwise its first byte is the
  // entry count, clamped to Capacity, and the count byte plus 6 bytes per entry are kept. For list
  // B, a count of 2 keeps 1+12=13 bytes. A count of 9 reads "9 entries" in the text but keeps only
  // 1+18=19 bytes.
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
  // List A is the last 7 bytes of the 10-byte buffer: a count byte and one 6-byte entry. List B
  // spans all 19 bytes: a count byte and three entries.
  RecordList("list A (device 1)", First + 3, 7, 1);
  RecordList("list B (devices 2-4)", Second, 19, 3);
}

} // namespace sim
