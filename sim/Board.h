// The virtual board: one model of the machine (ports, device memory, CPU
// registers, virtual time) and of the firmware services around the modules.
// Host-compiled firmware reaches it through the hardware seam and through the
// service tables that it builds.
#pragma once

#include "arch/host/HostHardware.h"
#include "sim/Dxe.h"
#include "sim/Firmware.h"
#include "sim/Memory.h"
#include "sim/Pcd.h"
#include "sim/PeiCore.h"
#include "sim/Trace.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class PciModel;
class SetupItemControl;
class DebugParts;
class S3Parts;

// Thrown by the board to end a run the way the hardware would: the reset
// request, the fatal-error display loop, a processor parked for good, or (in
// the image runner) an image that faulted or broke its calling convention.
struct BoardStop {
  enum class Reason { Reset, Halt, DeadLoop, Fault } Why;
};

// A device that answers a range of I/O ports.
class PortDevice {
public:
  virtual ~PortDevice() = default;
  // Whether the device's state is kept with the board's (Board::Keep), so
  // that a debugger's checkpoint holds it.
  bool StateKept = false;
  virtual uint32_t Read(uint16_t Port, unsigned Width) = 0;
  virtual void Write(uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

// The bits an access of Width bytes carries: what a read that nothing
// answers returns, and what a write keeps.
inline uint32_t AllOnes(unsigned Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1; }

// Where the board decodes device registers below 4 GiB: above RAM, up to the
// flash the PEI module runs from (its last 512 KiB). Memory no device claims
// there reads all ones.
constexpr uint64_t kDeviceRangeStart = 0xC0000000;
constexpr uint64_t kFlashBase = 0xFFF80000;

// A device that answers a range of physical addresses (registers, not RAM).
class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  bool StateKept = false; // as PortDevice's
  virtual uint32_t Read(uint64_t Address, unsigned Width) = 0;
  virtual void Write(uint64_t Address, unsigned Width, uint32_t Value) = 0;
};

// What the fatal-error display showed before the board stopped it.
struct HaltRecord {
  uint32_t Code = 0;
  std::vector<uint32_t> Display; // the 32-bit values written to port 0x80 by the loop
};

class Board : public host::Hardware {
public:
  Board();
  ~Board() override;
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // ---- Observable record --------------------------------------------------
  Trace Log;
  void Record(Event E);
  void Note(const std::string &Text);

  // ---- RAM ----------------------------------------------------------------
  Memory Ram;

  // ---- The firmware -------------------------------------------------------
  // How the board reaches the firmware: host-compiled code (the default) or
  // the images under the emulator.
  std::shared_ptr<FirmwareWay> Firmware;
  // Name of a firmware function for the trace, or Fallback.
  std::string FunctionName(uint64_t Address, const std::string &Fallback = "") const;
  // Copies Size bytes from a firmware-given address (null and out of reach
  // give false).
  bool ReadFirmwareMemory(uint64_t Address, void *Out, uint64_t Size) const;

  // ---- Devices ------------------------------------------------------------
  void MapPorts(uint16_t First, unsigned Count, PortDevice *Device);
  void MapMmio(uint64_t Base, uint64_t Size, MmioDevice *Device);
  // Whether port reads and device-memory accesses appear in the trace (writes
  // always do).
  bool TraceReads = true;
  // Ports whose writes the trace shows as post codes: 0x80, 0xE0, and the
  // port the debug settings move the post-code channel to.
  std::vector<uint16_t> PostCodePorts{0x80, 0xE0};

  // ---- CPU ----------------------------------------------------------------
  // MSR 0xC0010058 as earlier firmware leaves it: the MMIO configuration
  // window enabled at 0xE0000000 for 256 buses.
  std::map<uint32_t, uint64_t> Msrs{{0xC0010058, 0xE0000021}};
  uint64_t Dr[8] = {};
  uint64_t Cr4 = 0;
  uint64_t IdtBase = 0;
  // The external debug agent: absent (no answer), or the SI value it leaves.
  std::optional<uint16_t> DebugAgentAnswer;

  // ---- Time ---------------------------------------------------------------
  uint64_t TimeUs() const { return Ticks / TscPerUs; }
  // The counter never wraps: a step past its end leaves it at the end, so
  // virtual time only ever moves forward.
  void AdvanceUs(uint64_t Microseconds) {
    uint64_t Step;
    if (__builtin_mul_overflow(Microseconds, TscPerUs, &Step) || __builtin_add_overflow(Ticks, Step, &Ticks)) {
      Ticks = UINT64_MAX;
    }
  }
  uint64_t Ticks = 0;          // the time-stamp counter
  uint64_t TscPerUs = 2000;    // a 2 GHz counter
  uint64_t PauseTicks = 1000000; // how far one PAUSE moves the counter

  // ---- The fatal-error display --------------------------------------------
  // After the agent query finds no agent, the board lets the display loop run
  // this many values on port 0x80 (at least one full cycle of six), records
  // them and stops the run.
  unsigned HaltDisplayValues = 7;
  std::optional<HaltRecord> Halted;
  // The images: the address of the instruction the processor parked on in a
  // dead loop (host-compiled firmware has no such address).
  std::optional<uint64_t> DeadLoopAt;

  // ---- Platform: CMOS behind ports 0x70/0x71 (kept across a reset) and the
  // reset control port 0xCF9, whose write of 6 ends the boot as "reset".
  uint8_t Cmos[256] = {};
  uint8_t CmosIndex = 0;
  unsigned BootNumber = 1;

  // ---- Firmware services --------------------------------------------------
  PcdStore Pcd;
  DxeServices Dxe;
  PeiCore Pei{*this}; // the PEI core and the platform PPIs of the PEI phase

  // ---- PCI topology and the Setup item control peer (made on first use by
  // PciOf and SetupItemsOf; null until then).
  std::shared_ptr<PciModel> Pci;
  std::shared_ptr<SetupItemControl> SetupItems;
  // Debug output devices (UARTs, post-code and trap decoders, the settings
  // patch) and the S3 platform peers, made on first use by DebugPartsOf and
  // S3PartsOf.
  std::shared_ptr<DebugParts> Debug;
  std::shared_ptr<S3Parts> S3;

  // ---- host::Hardware -----------------------------------------------------
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  void PortWriteTagged(uint32_t Edx, uint32_t Eax, uint32_t Ebx) override;
  uint32_t MmioRead(uint64_t Address, unsigned Width) override;
  void MmioWrite(uint64_t Address, unsigned Width, uint32_t Value) override;
  uint64_t ReadMsr(uint32_t Index) override;
  void WriteMsr(uint32_t Index, uint64_t Value) override;
  uint64_t ReadDr(unsigned Number) override;
  void WriteDr(unsigned Number, uint64_t Value) override;
  uint64_t ReadCr4() override;
  void WriteCr4(uint64_t Value) override;
  uint64_t ReadTsc() override;
  void Pause() override;
  uint16_t QueryDebugAgent(uint32_t Code) override;
  uint64_t ReadIdtBase() override;
  [[noreturn]] void DeadLoop() override;

  // ---- Checkpoints of a debugger ------------------------------------------
  // Each part of the board with state of its own (services, peers, devices)
  // keeps it here, so that a debugger's checkpoint holds the whole board:
  // Save copies the part's state, Restore puts such a copy back.
  // Bytes counts the host memory a copy holds (for the checkpoints' budget).
  struct KeptPart {
    std::function<std::shared_ptr<const void>()> Save;
    std::function<void(const void *)> Restore;
    std::function<size_t(const void *)> Bytes;
  };
  void Keep(KeptPart Part);
  // Keeps the members named, each copied whole.
  template <typename... T> void Keep(T &...Members) {
    using Copy = std::tuple<T...>;
    Keep(KeptPart{[&Members...] { return std::shared_ptr<const void>(std::make_shared<Copy>(Members...)); },
                  [&Members...](const void *Saved) { std::tie(Members...) = *static_cast<const Copy *>(Saved); },
                  [](const void *Saved) {
                    return std::apply([](const auto &...Each) { return (size_t{0} + ... + Footprint(Each)); },
                                      *static_cast<const Copy *>(Saved));
                  }});
  }
  // The host memory a value holds: its own bytes and what its strings,
  // vectors, maps and sets hold.
  template <typename V> static size_t Footprint(const V &) { return sizeof(V); }
  static size_t Footprint(const std::string &S) { return sizeof S + S.capacity(); }
  template <typename V> static size_t Footprint(const std::optional<V> &O) {
    return sizeof O + (O ? Footprint(*O) - sizeof(V) : 0);
  }
  template <typename V> static size_t Footprint(const std::vector<V> &List) {
    size_t Total = sizeof List + (List.capacity() - List.size()) * sizeof(V);
    for (const V &Each : List) {
      Total += Footprint(Each);
    }
    return Total;
  }
  template <typename K, typename V> static size_t Footprint(const std::map<K, V> &Map) {
    size_t Total = sizeof Map;
    for (const auto &[Key, Value] : Map) {
      Total += kNodeBytes + Footprint(Key) + Footprint(Value);
    }
    return Total;
  }
  template <typename V> static size_t Footprint(const std::set<V> &Set) {
    size_t Total = sizeof Set;
    for (const V &Each : Set) {
      Total += kNodeBytes + Footprint(Each);
    }
    return Total;
  }
  static constexpr size_t kNodeBytes = 32; // a tree node's links and colour
  // The board as a checkpoint keeps it: the processor's registers that the
  // board models, the clock, CMOS, the fatal-error display, the trace by its
  // length and its last event (it only grows, and a polling run counts up in
  // that one), and every kept part.
  struct State {
    std::map<uint32_t, uint64_t> Msrs;
    uint64_t Dr[8] = {};
    uint64_t Cr4 = 0, IdtBase = 0, Ticks = 0;
    std::optional<HaltRecord> Halted;
    bool AgentQueried = false;
    uint8_t Cmos[256] = {};
    uint8_t CmosIndex = 0;
    size_t TraceLength = 0;
    std::optional<Event> LastEvent;
    std::vector<std::shared_ptr<const void>> Parts; // one per kept part, in the order they were kept
    size_t Bytes = 0;                               // the host memory it holds
  };
  State SaveState() const;
  // Puts back a state saved from this board since its last kept part came.
  void RestoreState(const State &S);
  // Changes of the board that no checkpoint holds: a part that came to keep
  // state (parts made on first use), and accesses of a device that keeps
  // none (PortDevice::StateKept). A checkpoint restores the board only while
  // this count stands where it stood.
  uint64_t UntrackedChanges = 0;

  // Makes this board the one that firmware code and service thunks reach.
  void Attach();
  static Board &Current();

  struct MmioRange {
    uint64_t Base;
    uint64_t Size;
    MmioDevice *Device;
  };
  const std::vector<MmioRange> &MmioMap() const { return MmioRanges; }

private:
  struct PortRange {
    uint16_t First;
    unsigned Count;
    PortDevice *Device;
  };
  PortDevice *FindPort(uint16_t Port) const;
  MmioDevice *FindMmio(uint64_t Address) const;

  class PlatformPorts : public PortDevice {
  public:
    explicit PlatformPorts(Board &B) : Owner(B) { StateKept = true; } // CMOS: the board's own state
    uint32_t Read(uint16_t Port, unsigned Width) override;
    void Write(uint16_t Port, unsigned Width, uint32_t Value) override;

  private:
    Board &Owner;
  };
  PlatformPorts Platform{*this};

  std::vector<PortRange> PortRanges;
  std::vector<MmioRange> MmioRanges;
  std::vector<KeptPart> Kept;
  bool AgentQueried = false; // the display loop has started
};

// Attaches a board for the lifetime of the object and restores the previous
// one afterwards.
class AttachedBoard {
public:
  explicit AttachedBoard(Board &B);
  ~AttachedBoard();

private:
  Board *Previous;
};

} // namespace sim
