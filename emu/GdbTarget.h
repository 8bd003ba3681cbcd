// The target the stub debugs, as the client sees it: the registers in the
// order and widths of the target description the stub serves (what the
// processor model has), and the memory the processor has. The command table
// works on this interface alone: CpuTarget is it over an emulated
// processor, and the packet fuzz target puts a fake behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Board;
}

namespace emu {
class GuestCpu;
}

namespace emu::gdb {

enum class Source { Unicorn, Zero, Cr4, Dr };

struct Register {
  const char *Name;
  unsigned Bits;
  int Id;              // the emulator's register (Source::Unicorn)
  const char *Type;    // gdb's type name
  const char *Feature; // "core" or "control"
  Source From = Source::Unicorn;
  unsigned Index = 0;  // DRn
  const char *Generic = nullptr; // what lldb calls it: pc, sp, fp, flags
};

// The registers of the x86-64 (DXE) or IA-32 (PEI) processor, numbered as
// the target description numbers them.
const std::vector<Register> &Registers(bool X64);
// The number of the register with that generic name ("pc", "sp", "fp").
size_t RegisterNumber(bool X64, const char *Generic);
// The target description (qXfer:features:read:target.xml).
std::string TargetXml(bool X64);

class Target {
public:
  virtual ~Target() = default;
  virtual bool X64() const = 0;
  // Register Number's value: its bit size / 8 bytes, little-endian.
  virtual void ReadRegister(size_t Number, uint8_t *Out) = 0;
  // Writes it when its value changes; the flat segments stay as they are.
  virtual void WriteRegister(size_t Number, const uint8_t *In) = 0;
  // A byte of memory the processor has, or null (device windows too: a
  // read there is a device access with effects on the board).
  virtual const uint8_t *ReadableByte(uint64_t Address) = 0;
  // Size bytes the guest may write there, or null.
  virtual uint8_t *Writable(uint64_t Address, uint64_t Size) = 0;
  // The board the processor is on, for monitor commands; null when none.
  virtual sim::Board *Board() = 0;
  // The emulated processor itself; null for a target that is not one.
  virtual GuestCpu *Processor() = 0;
};

// The target over one of the board's emulated processors. CR4 and the debug
// registers are the board's, written as a probe writes them (no trace event).
class CpuTarget final : public Target {
public:
  explicit CpuTarget(GuestCpu &Processor) : Cpu(Processor) {}
  bool X64() const override;
  void ReadRegister(size_t Number, uint8_t *Out) override;
  void WriteRegister(size_t Number, const uint8_t *In) override;
  const uint8_t *ReadableByte(uint64_t Address) override;
  uint8_t *Writable(uint64_t Address, uint64_t Size) override;
  sim::Board *Board() override;
  GuestCpu *Processor() override { return &Cpu; }

private:
  GuestCpu &Cpu;
};

} // namespace emu::gdb
