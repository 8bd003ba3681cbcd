// Platform peers around the late-init processing: the Setup item control
// protocol (records each HideItem call in order) and the late-init trigger,
// which a board may install before the driver's entry as well as after it.
#pragma once

#include "sim/Board.h"
#include "sim/SetupItemsDescription.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class JsonReader;
struct BoardDescription;

class SetupItemControl {
public:
  // HideItem(Name, Item) is the interface's first member; it answers an
  // EFI_STATUS.
  typedef EFI_STATUS(EFIAPI *HideItemFunction)(const CHAR8 *Name, UINT16 Item);
  struct Interface {
    HideItemFunction HideItem;
  };

  explicit SetupItemControl(Board &Owner);
  void Install();

  Interface Record{HideItemThunk};
  EFI_STATUS Answer = EFI_SUCCESS;
  std::vector<uint16_t> Requests; // every HideItem call, in order
  std::vector<uint16_t> Hidden;   // the items hidden, each once

private:
  static EFI_STATUS EFIAPI HideItemThunk(const CHAR8 *Name, UINT16 Item);
  Board &Owner;
};

SetupItemControl &SetupItemsOf(Board &B);

// Installs LateInitTriggerProtocol (once more) on the board.
void InstallLateInitTriggerNow(Board &B);

// Applies the description's settings: installs the Setup item control
// protocol unless absent, and the late-init trigger when it comes before the
// driver's entry.
void ApplySetupItems(const SetupItemsDescription &D, Board &B);

// Parsers of the top-level keys "setupItemControl" and
// "lateInitTriggerBeforeEntry".
void ParseSetupItemControl(const JsonReader &R, const nlohmann::json &Node, const std::string &Path,
                           BoardDescription &D);
void ParseTriggerBeforeEntry(const JsonReader &R, const nlohmann::json &Node, const std::string &Path,
                             BoardDescription &D);

// Platform action "getMacAddresses": calls slot 4 of the board hooks
// protocol with a 10-byte and a 19-byte buffer and records both lists.
void GetMacAddressesAction(Board &B, const nlohmann::json &Arguments);

} // namespace sim
