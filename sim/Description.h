// Board descriptions: the JSON file that says what a virtual board holds
// (CPU registers, tokens, HOBs, devices, platform peers, injected failures)
// and what the platform does around the firmware. Parsing checks the whole
// file before anything runs; an error names the file, the JSON path and what
// was expected there.
#pragma once

#include "sim/Dxe.h"
#include "sim/Hob.h"
#include "sim/PeiDescription.h"
#include "sim/PciDescription.h"
#include "sim/SetupItemsDescription.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// What a board file may be: its size, how deep its values nest, and how many
// entries one of its lists holds. Past these the file is refused before
// anything runs, so that no file can make the board slow, deep or large.
constexpr size_t kMaxBoardFileBytes = 1u << 20;
constexpr unsigned kMaxBoardNesting = 32;
constexpr size_t kMaxListEntries = 256;

// The one error a bad board file gets. Each field is one line of text:
// control characters (a key may hold a line feed) are written as escapes.
class DescriptionError : public std::runtime_error {
public:
  DescriptionError(const std::string &File, const std::string &Path, const std::string &Expected);
  std::string File, Path, Expected;
};

// Reads values out of a JSON document, keeping the path for error messages.
class JsonReader {
public:
  explicit JsonReader(std::string FileName) : File(std::move(FileName)) {}
  [[noreturn]] void Fail(const std::string &Path, const std::string &Expected) const;

  // The one reader of numbers in a board file: a JSON number without
  // fraction or exponent, or a string in C notation ("0x1F", "31"). A value
  // above Max, the largest its field holds, is refused.
  uint64_t Unsigned(const nlohmann::json &Node, const std::string &Path, uint64_t Max = UINT64_MAX) const;
  // A number written as an object's key (an MSR index, a CMOS index, a
  // configuration offset); Expected says what the key stands for.
  uint64_t KeyNumber(const std::string &Key, const std::string &Path, uint64_t Max,
                     const std::string &Expected) const;
  // Paths to an object's member ($.cpu.dr3, $.tokens["odd key"]) and to an
  // array's element ($.hobs[2]).
  static std::string Member(const std::string &Path, const std::string &Key);
  static std::string Element(const std::string &Path, size_t Index);
  bool Boolean(const nlohmann::json &Node, const std::string &Path) const;
  std::string String(const nlohmann::json &Node, const std::string &Path) const;
  EFI_GUID Guid(const nlohmann::json &Node, const std::string &Path) const;
  // A status: a name ("EFI_DEVICE_ERROR", "EFI_WARN_UNKNOWN_GLYPH", ...) or a number.
  EFI_STATUS Status(const nlohmann::json &Node, const std::string &Path) const;
  // Hex text ("00 11 AA" or "0011AA") or an array of byte numbers.
  std::vector<uint8_t> Bytes(const nlohmann::json &Node, const std::string &Path) const;
  // Checks that Node is an object whose keys are all in Allowed.
  void Object(const nlohmann::json &Node, const std::string &Path, std::initializer_list<const char *> Allowed) const;
  // Checks that Node is a list of at most kMaxListEntries entries.
  void Array(const nlohmann::json &Node, const std::string &Path) const;

  std::string File;
};

// A step the platform takes after the driver entry has returned, such as
// installing a protocol or signalling the end of DXE.
struct PlatformStep {
  std::string Action;
  nlohmann::json Arguments; // the step's own settings, checked by its action
};

struct BoardDescription {
  std::string Name;
  std::string Summary;
  unsigned MaxBoots = 8; // boots ended by a reset before the runner gives up (1 to 100)

  // CPU.
  std::map<uint32_t, uint64_t> Msrs;
  uint64_t Dr[8] = {};
  uint64_t Cr4 = 0;
  std::optional<uint16_t> DebugAgentAnswer;
  uint64_t TscPerUs = 2000;

  // Firmware services.
  std::map<uint64_t, uint64_t> Tokens;
  std::vector<HobEntry> Hobs;
  bool HobListPresent = true;
  bool HobListEnded = true;
  std::string PcdProtocol = "present"; // "present", "absent" or "late"
  std::vector<Fault> Faults;
  std::vector<uint8_t> Cmos; // initial CMOS bytes, index 0 up

  // PCI topology, the Setup item control protocol and the late-init trigger.
  PciDescription Pci;
  SetupItemsDescription SetupItems;

  // The PEI phase: Setup variable, straps, platform PPIs and their order.
  PeiDescription Pei;

  // What the platform does after the driver entry.
  std::vector<PlatformStep> Steps;

  nlohmann::json Document; // the whole file, for sections parsed elsewhere
};

// The name of a status ("EFI_DEVICE_ERROR"), or its number in hex.
std::string StatusName(EFI_STATUS Status);

BoardDescription ParseBoardDescription(const std::string &File, const std::string &Text);
// Reads and parses. A file that cannot be read (missing, a directory, larger
// than kMaxBoardFileBytes) gets an error at "$"; reading stops at the cap.
BoardDescription LoadBoardDescription(const std::string &File);

// Checks the settings of one platform step.
using StepValidator = void (*)(const JsonReader &, const nlohmann::json &Arguments, const std::string &Path);

} // namespace sim
