// Platform actions of the virtual board.
#include "sim/Platform.h"
#include "sim/Board.h"
#include "sim/SetupItems.h"
#include "sim/S3Board.h"

#include "BoardGuids.h"
#include "HeapBuffer.h"

#include <cstddef>
#include <cstdio>

namespace sim {

using nlohmann::json;

// Hands the reader the single key "action" as the allowed list, so a step that carries any other
// setting is reported at Path.
void NoArguments(const JsonReader &R, const json &Arguments, const std::string &Path) {
  R.Object(Arguments, Path, {"action"});
}

namespace {

// Interfaces of platform protocols whose members the driver never calls;
// only their presence matters.
uint64_t gLateInitTriggerInterface;
uint64_t gSmmReadyToLockInterface;

// Installs the address of a file-level variable, so the interface pointer stays valid for the
// whole run; it lies outside board RAM, so reconciled traces show it as kOutsideBoardRam.
void InstallLateInitTrigger(Board &B, const json &) {
  B.Dxe.Install(gLateInitTriggerProtocolGuid, &gLateInitTriggerInterface);
}

// Unlike InstallSmmReadyToLockNow, which installs the board's own S3 field, this installs the
// file-level word above.
void InstallSmmReadyToLock(Board &B, const json &) {
  B.Dxe.Install(gEfiDxeSmmReadyToLockProtocolGuid, &gSmmReadyToLockInterface);
}

// This is the call RunDxePhase makes before dispatch when the description's PcdProtocol is
// "present"; as a step, a board file can publish the protocol later instead.
void InstallPcdProtocol(Board &B, const json &) { InstallPcdProtocolNow(B); }

void SignalEndOfDxe(Board &B, const json &) { B.Dxe.SignalGroup(gEfiEndOfDxeEventGroupGuid); }

// What another driver would find in the shared heap buffer list. The list
// is the firmware's: every read goes through the board's check of what it
// may read.
void ShowHeapBuffers(Board &B, const json &) {
  // Find gives the installed interface or null; it is turned into an integer so field offsets can
  // be added and each read goes through ReadFirmwareMemory.
  uint64_t Interface = (uint64_t)(uintptr_t)B.Dxe.Find(gHeapBufferListProtocolGuid);
  if (Interface == 0) {
    B.Note("heap buffer list: not published");
    return;
  }
  // The list is circular, so the walk stops when a forward link comes back to the head's own
  // address. For the empty list InstallEarlierHeapBufferList builds, the first link already equals
  // Head, and the loop runs zero times.
  const uint64_t Head = Interface + offsetof(HeapBufferListInterface, ListHead);
  uint64_t Link = 0;
  unsigned Count = 0;
  // Reads only the first pointer of ListHead, which is its ForwardLink.
  if (!B.ReadFirmwareMemory(Head, &Link, sizeof Link)) {
    B.Note("heap buffer list: its head is out of reach");
    return;
  }
  // The 1024 cap ends the walk if the links loop without ever returning to Head.
  for (; Link != Head && Count < 1024; Count++) {
    HeapBufferNode Node;
    if (!B.ReadFirmwareMemory(Link, &Node, sizeof Node)) {
      B.Note("heap buffer list: a node is out of reach, the walk stops");
      break;
    }
    // Link is read as the node's own address, and the data is taken to start right after the node
    // record.
    uint64_t Payload = Link + sizeof(HeapBufferNode);
    // Null means the node is not in any board RAM allocation; otherwise the allocation's memory
    // type names the pool.
    const Allocation *Pool = B.Ram.Find((const void *)(uintptr_t)Link);
    char Text[160];
    std::snprintf(Text, sizeof Text, "heap buffer 0x%X: %u bytes in %s at 0x%llX", Node.Header.Handle,
                  Node.Header.Size,
                  Pool == nullptr ? "memory outside the pool"
                  : Pool->Type == EfiRuntimeServicesData ? "runtime services data"
                                                         : "boot services data",
                  (unsigned long long)Payload);
    std::string Line = Text;
    uint8_t Bytes[24];
    // The preview is at most 24 bytes. For example, a 100-byte buffer shows 24 bytes followed by
    // "...", and a 5-byte buffer shows all 5.
    uint32_t Shown = Node.Header.Size < sizeof Bytes ? Node.Header.Size : (uint32_t)sizeof Bytes;
    // A zero-size buffer, or a payload that cannot be read, gets its line without a preview.
    if (Shown != 0 && B.ReadFirmwareMemory(Payload, Bytes, Shown)) {
      std::string Preview;
      for (uint32_t Index = 0; Index < Shown; Index++) {
        char C = (char)Bytes[Index];
        // Bytes outside printable ASCII show as '.'.
        Preview += (C >= 0x20 && C < 0x7F) ? C : '.';
      }
      Line += " \"" + Preview + (Node.Header.Size > sizeof Bytes ? "...\"" : "\"");
    }
    B.Note(Line);
    Link = (uint64_t)(uintptr_t)Node.Link.ForwardLink;
  }
  // Reached when no node was listed, as for a list whose head links straight back to itself.
  if (Count == 0) {
    B.Note("heap buffer list: empty");
  }
}

// The longest wait a board file may ask for: 10^11 us, about 28 hours. The
// waits of a whole board at the fastest clock stay far below the end of the
// 64-bit time-stamp counter, so virtual time never runs out.
constexpr uint64_t kMaxWaitUs = 100000000000ull;

// Both the validator and the action use this reader, so load time and run time apply the same
// rules: "us" is the only key, it is required, and it is unsigned up to kMaxWaitUs.
uint64_t WaitMicroseconds(const JsonReader &R, const json &Arguments, const std::string &Path) {
  R.Object(Arguments, Path, {"us"});
  if (!Arguments.contains("us")) {
    R.Fail(Path + ".us", "the time to wait in microseconds");
  }
  return R.Unsigned(Arguments["us"], Path + ".us", kMaxWaitUs);
}

// The value is dropped; only the checks matter here.
void ValidateWait(const JsonReader &R, const json &Arguments, const std::string &Path) {
  WaitMicroseconds(R, Arguments, Path);
}

void WaitAction(Board &B, const json &Arguments) {
  // Reads the arguments again at run time with a reader labelled "(applied)" and root path "$".
  // For example, {"us": 1500} advances virtual time by 1500 us.
  B.AdvanceUs(WaitMicroseconds(JsonReader("(applied)"), Arguments, "$"));
}

} // namespace

// The map is a function-local static, built once on the first call. RunDxePhase looks up each
// step's name with at(), so a name missing from this map throws std::out_of_range there.
const std::map<std::string, PlatformAction> &PlatformActions() {
  static const std::map<std::string, PlatformAction> Table = {
      {"installLateInitTrigger", {"install LateInitTriggerProtocol", NoArguments, InstallLateInitTrigger}},
      {"installSmmReadyToLock", {"install the DXE SMM ready-to-lock protocol", NoArguments, InstallSmmReadyToLock}},
      {"showHeapBuffers", {"list the shared heap buffers", NoArguments, ShowHeapBuffers}},
      {"installPcdProtocol", {"install the PCD protocol", NoArguments, InstallPcdProtocol}},
      {"getMacAddresses", {"ask the board hooks for the onboard MAC addresses", NoArguments, GetMacAddressesAction}},
      {"signalEndOfDxe", {"signal the end-of-DXE event group", NoArguments, SignalEndOfDxe}},
      {"wait", {"let virtual time pass", ValidateWait, WaitAction}},
      {"writeS3Table", {"write an S3 save table into the S3 record", ValidateWriteS3Table, WriteS3TableAction}},
      {"installSmmCommunication", {"install the SMM Communication protocol", NoArguments, InstallSmmCommunicationAction}},
  };
  return Table;
}

std::vector<PlatformStep> DefaultPlatformSteps() {
  std::vector<PlatformStep> Steps;
  // The order is the usual end of DXE: show the heap buffers, install the two protocols, then
  // signal end-of-DXE.
  for (const char *Action : {"showHeapBuffers", "installLateInitTrigger", "installSmmReadyToLock", "signalEndOfDxe"}) {
    // All four names are in the table, so all four steps are kept.
    if (PlatformActions().count(Action) != 0) {
      // An empty object, which NoArguments accepts.
      Steps.push_back({Action, json::object()});
    }
  }
  return Steps;
}

} // namespace sim
