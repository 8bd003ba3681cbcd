// Board-file description of the PCI topology: root complex bus ranges,
// bridges, and functions with identifiers, class, subsystem, expansion ROM,
// BAR 0 with MAC bytes, raw configuration bytes and a VPD capability.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Board;
class JsonReader;
struct BoardDescription;

struct PciBridgeEntry {
  unsigned Bus = 0, Device = 0, Function = 0;
  uint8_t Secondary = 0, Subordinate = 0;
};

struct PciVpdEntry {
  uint8_t Offset = 0x60;
  uint32_t Polls = 0; // UINT32_MAX: the read never completes
  std::vector<uint8_t> Image;
};

// Memory BARs the board backs with a window of its own.
constexpr size_t kMaxMemoryBars = 16;

struct PciFunctionEntry {
  unsigned Bus = 0, Device = 0, Function = 0;
  uint32_t Identifier = 0;
  uint32_t ClassCode = 0x020000;
  std::optional<uint32_t> Subsystem;
  std::optional<uint32_t> Rom;
  std::string Bar0 = "none"; // "none", "mem32", "mem64", "io", "unassigned"
  std::optional<std::vector<uint8_t>> Mac;
  std::optional<PciVpdEntry> Vpd;
  std::map<unsigned, std::vector<uint8_t>> Config; // offset -> bytes, applied last
};

struct PciDescription {
  bool Present = false;
  std::map<unsigned, std::pair<uint8_t, uint8_t>> RootBusRanges; // index -> (base, limit)
  std::vector<PciBridgeEntry> Bridges;
  std::vector<PciFunctionEntry> Functions;
};

struct VpdKeyword {
  std::string Name; // two characters, e.g. "V2"
  std::string Data;
  std::optional<uint8_t> Length; // the length byte, when it is not the data's length
};

// Builds a 256-byte VPD image: an identifier string, a read-only resource
// holding the keywords in order (name, length, data), and the end tag.
std::vector<uint8_t> BuildVpdImage(const std::vector<VpdKeyword> &Keywords);

void ParsePciSection(const JsonReader &R, const nlohmann::json &Node, const std::string &Path, BoardDescription &D);
void ApplyPci(const PciDescription &D, Board &B);

} // namespace sim
