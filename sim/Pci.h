// The PCI model of the virtual board: the ECAM window at 0xE0000000, the
// legacy configuration ports 0xCF8/0xCFC, the root complex's indirect
// register window at 0:0.0 (with the bus-range registers of the four root
// complexes), bridges, functions with 4 KiB configuration space, BAR 0
// memory holding the MAC registers, and a VPD capability whose reads
// complete after a set number of polls.
#pragma once

#include "sim/Board.h"

#include <array>
#include <string>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

constexpr uint64_t kEcamBase = 0xE0000000;
constexpr uint64_t kEcamSize = 256u << 20;
// Indirect register that holds root complex n's bus range (base bus in
// bits 23:16, limit in 31:24).
constexpr uint32_t kRootComplexBusRange = 0x1C0A0;
// Size of the device memory behind BAR 0: room for the receive address
// registers at 0x5400 and the port address registers at 0x1E2120/0x1E2140.
constexpr uint64_t kBarMemorySize = 0x200000;

// "bus:device.function" text, e.g. "5:00.0".
std::string PciAddressText(unsigned Bus, unsigned Device, unsigned Function);

struct PciFunctionModel {
  std::array<uint8_t, 4096> Config{};
  uint8_t *BarMemory = nullptr; // board RAM behind BAR 0, when it has any

  // VPD: capability offset (0: none), the image that reads return, and how
  // many reads of the address register see the read still busy (UINT32_MAX:
  // it never completes).
  uint8_t VpdCapability = 0;
  std::vector<uint8_t> VpdImage;
  uint32_t VpdPolls = 0;
  uint32_t VpdPollsLeft = 0;
  bool VpdBusy = false;

  uint32_t Read(unsigned Register, unsigned Width) const;
  void Store(unsigned Register, unsigned Width, uint32_t Value);
  uint32_t Identifier() const { return Read(0, 4); }
};

class PciModel {
public:
  // Maps the ECAM window and the configuration ports on the board and puts
  // the host bridge at 0:0.0.
  explicit PciModel(Board &Owner);
  PciModel(const PciModel &) = delete;
  PciModel &operator=(const PciModel &) = delete;

  // A present function with the given identifier (vendor in bits 15:0) and
  // class code (base class in bits 23:16).
  PciFunctionModel &AddFunction(unsigned Bus, unsigned Device, unsigned Function, uint32_t Identifier,
                                uint32_t ClassCode);
  // A PCI-to-PCI bridge with its secondary and subordinate bus numbers.
  PciFunctionModel &AddBridge(unsigned Bus, unsigned Device, unsigned Function, uint8_t Secondary,
                              uint8_t Subordinate);
  PciFunctionModel *Find(unsigned Bus, unsigned Device, unsigned Function);

  // Bus range of root complex Index (0-3).
  void SetRootBusRange(unsigned Index, uint8_t Base, uint8_t Limit);

  // BAR 0 as a 32- or 64-bit memory BAR over fresh board RAM; returns the
  // RAM, or nullptr (BAR 0 left unassigned) when the board has none for it.
  uint8_t *AddMemoryBar(PciFunctionModel &F, bool Is64Bit);
  // Places a MAC in BAR 0 memory where each controller family reads it.
  static void PlaceMac(uint8_t *BarMemory, const uint8_t Mac[6]);

  // A VPD capability at Offset, reached from the capabilities pointer through
  // a PCI Express capability at 0x40 (or directly, when Offset is 0x40).
  void AddVpd(PciFunctionModel &F, uint8_t Offset, std::vector<uint8_t> Image, uint32_t Polls);

  // Indirect registers behind 0:0.0 offsets 0xC0/0xC4/0xC8.
  std::map<uint32_t, uint32_t> IndirectRegisters;

  // Notes a VPD read that the firmware left unfinished; the board calls it
  // when the firmware's MAC request has returned, after which nothing more
  // will poll.
  void NoteUnfinishedVpdRead();

private:
  // Keeps the model's state with the board's (Board::Keep).
  void KeepState();
  class EcamWindow : public MmioDevice {
  public:
    explicit EcamWindow(PciModel &M) : Model(M) {}
    uint32_t Read(uint64_t Address, unsigned Width) override;
    void Write(uint64_t Address, unsigned Width, uint32_t Value) override;

  private:
    PciModel &Model;
  };
  class ConfigPorts : public PortDevice {
  public:
    explicit ConfigPorts(PciModel &M) : Model(M) {}
    uint32_t Read(uint16_t Port, unsigned Width) override;
    void Write(uint16_t Port, unsigned Width, uint32_t Value) override;

  private:
    PciModel &Model;
  };

  uint32_t ConfigRead(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Width);
  void ConfigWrite(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Width,
                   uint32_t Value);
  static unsigned Key(unsigned Bus, unsigned Device, unsigned Function) {
    return (Bus & 0xFF) << 8 | (Device & 0x1F) << 3 | (Function & 7);
  }

  // What the board sees of the firmware's VPD reads, noted in the log where
  // the firmware must give up: a capability walk that ends or loops without
  // a VPD capability, a read that never completes, an image without the
  // keywords a port needs. Each function gets each note once.
  void WatchCapabilityWalk(unsigned Function, unsigned Register, uint32_t Value);
  void WatchAccess(unsigned Function, unsigned Register, unsigned Width, bool IsRead);
  void NoteOnce(unsigned Function, const std::string &Text);
  struct PendingVpdRead {
    bool Active = false;
    unsigned Function = 0;
    uint16_t Address = 0;
    uint32_t Polls = 0;
  } PendingVpd;
  std::map<unsigned, std::vector<unsigned>> CapabilityWalks; // offsets visited, by function
  std::map<unsigned, std::vector<std::string>> VpdNotes;     // notes given, by function

  Board &Owner;
  EcamWindow Ecam{*this};
  ConfigPorts Ports{*this};
  uint32_t ConfigAddress = 0; // the latch at port 0xCF8
  std::map<unsigned, bool> IdentifierNoted; // functions whose identifier read is in the trace already
  std::map<unsigned, std::unique_ptr<PciFunctionModel>> Functions;
};

// What the firmware's raw keyword search finds in a 256-byte VPD image, as
// one line: the port count ("VA"), and for each port 1-4 whether its MAC
// keyword ("V2" to "V5") serves it.
std::string DescribeVpdKeywords(const std::vector<uint8_t> &Image);

// The board's PCI model, made and mapped on first use.
PciModel &PciOf(Board &B);

} // namespace sim
