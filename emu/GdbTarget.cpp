// The target: the registers as the processor model describes them to gdb
// and lldb (the target description), and the emulated processor behind them.
#include "emu/GdbTarget.h"
#include "emu/Guest.h"
#include "sim/Board.h"

#include <unicorn/unicorn.h>

#include <cstring>

namespace emu::gdb {

namespace {

// The x87 stack registers and control words are read from the emulator; the five instruction and
// operand pointer registers and fop have no emulator register behind them, so they read as zero
// and writes to them are dropped.
#define FP_REGS()                                                                                              \
  {"st0", 80, UC_X86_REG_FP0, "i387_ext", "core"}, {"st1", 80, UC_X86_REG_FP1, "i387_ext", "core"},               \
      {"st2", 80, UC_X86_REG_FP2, "i387_ext", "core"}, {"st3", 80, UC_X86_REG_FP3, "i387_ext", "core"},           \
      {"st4", 80, UC_X86_REG_FP4, "i387_ext", "core"}, {"st5", 80, UC_X86_REG_FP5, "i387_ext", "core"},           \
      {"st6", 80, UC_X86_REG_FP6, "i387_ext", "core"}, {"st7", 80, UC_X86_REG_FP7, "i387_ext", "core"},           \
      {"fctrl", 32, UC_X86_REG_FPCW, "int", "core"}, {"fstat", 32, UC_X86_REG_FPSW, "int", "core"},               \
      {"ftag", 32, UC_X86_REG_FPTAG, "int", "core"}, {"fiseg", 32, 0, "int", "core", Source::Zero},               \
      {"fioff", 32, 0, "int", "core", Source::Zero}, {"foseg", 32, 0, "int", "core", Source::Zero},               \
      {"fooff", 32, 0, "int", "core", Source::Zero}, {"fop", 32, 0, "int", "core", Source::Zero}

// What the board models of the control and debug registers: CR4 and DR0-DR7
// (DR4 and DR5 alias DR6 and DR7 on the processor and are left out).
#define CONTROL_REGS(Bits)                                                                                           \
  {"cr4", Bits, 0, "int", "control", Source::Cr4}, {"dr0", Bits, 0, "int", "control", Source::Dr, 0},              \
      {"dr1", Bits, 0, "int", "control", Source::Dr, 1}, {"dr2", Bits, 0, "int", "control", Source::Dr, 2},        \
      {"dr3", Bits, 0, "int", "control", Source::Dr, 3}, {"dr6", Bits, 0, "int", "control", Source::Dr, 6},        \
      {"dr7", Bits, 0, "int", "control", Source::Dr, 7}

} // namespace

// The position of a register in each list is its register number: TargetXml publishes the index as
// regnum, and ReadRegister and WriteRegister index the same list with it. Both lists are built
// once, on the first call, and live for the rest of the program.
const std::vector<Register> &Registers(bool X64) {
  static const std::vector<Register> Amd64 = {
      {"rax", 64, UC_X86_REG_RAX, "int64", "core"},
      {"rbx", 64, UC_X86_REG_RBX, "int64", "core"},
      {"rcx", 64, UC_X86_REG_RCX, "int64", "core"},
      {"rdx", 64, UC_X86_REG_RDX, "int64", "core"},
      {"rsi", 64, UC_X86_REG_RSI, "int64", "core"},
      {"rdi", 64, UC_X86_REG_RDI, "int64", "core"},
      {"rbp", 64, UC_X86_REG_RBP, "data_ptr", "core", Source::Unicorn, 0, "fp"},
      {"rsp", 64, UC_X86_REG_RSP, "data_ptr", "core", Source::Unicorn, 0, "sp"},
      {"r8", 64, UC_X86_REG_R8, "int64", "core"},
      {"r9", 64, UC_X86_REG_R9, "int64", "core"},
      {"r10", 64, UC_X86_REG_R10, "int64", "core"},
      {"r11", 64, UC_X86_REG_R11, "int64", "core"},
      {"r12", 64, UC_X86_REG_R12, "int64", "core"},
      {"r13", 64, UC_X86_REG_R13, "int64", "core"},
      {"r14", 64, UC_X86_REG_R14, "int64", "core"},
      {"r15", 64, UC_X86_REG_R15, "int64", "core"},
      {"rip", 64, UC_X86_REG_RIP, "code_ptr", "core", Source::Unicorn, 0, "pc"},
      {"eflags", 32, UC_X86_REG_EFLAGS, "int", "core", Source::Unicorn, 0, "flags"},
      {"cs", 32, UC_X86_REG_CS, "int32", "core"},
      {"ss", 32, UC_X86_REG_SS, "int32", "core"},
      {"ds", 32, UC_X86_REG_DS, "int32", "core"},
      {"es", 32, UC_X86_REG_ES, "int32", "core"},
      {"fs", 32, UC_X86_REG_FS, "int32", "core"},
      {"gs", 32, UC_X86_REG_GS, "int32", "core"},
      FP_REGS(),
      CONTROL_REGS(64),
  };
  static const std::vector<Register> I386 = {
      {"eax", 32, UC_X86_REG_EAX, "int32", "core"},
      {"ecx", 32, UC_X86_REG_ECX, "int32", "core"},
      {"edx", 32, UC_X86_REG_EDX, "int32", "core"},
      {"ebx", 32, UC_X86_REG_EBX, "int32", "core"},
      {"esp", 32, UC_X86_REG_ESP, "data_ptr", "core", Source::Unicorn, 0, "sp"},
      {"ebp", 32, UC_X86_REG_EBP, "data_ptr", "core", Source::Unicorn, 0, "fp"},
      {"esi", 32, UC_X86_REG_ESI, "int32", "core"},
      {"edi", 32, UC_X86_REG_EDI, "int32", "core"},
      {"eip", 32, UC_X86_REG_EIP, "code_ptr", "core", Source::Unicorn, 0, "pc"},
      {"eflags", 32, UC_X86_REG_EFLAGS, "int", "core", Source::Unicorn, 0, "flags"},
      {"cs", 32, UC_X86_REG_CS, "int32", "core"},
      {"ss", 32, UC_X86_REG_SS, "int32", "core"},
      {"ds", 32, UC_X86_REG_DS, "int32", "core"},
      {"es", 32, UC_X86_REG_ES, "int32", "core"},
      {"fs", 32, UC_X86_REG_FS, "int32", "core"},
      {"gs", 32, UC_X86_REG_GS, "int32", "core"},
      FP_REGS(),
      CONTROL_REGS(32),
  };
  // The two lists differ in length, so a number is valid only for the mode it was taken in.
  return X64 ? Amd64 : I386;
}

// Gathers the value into a zeroed 16-byte buffer, which is wide enough for an 80-bit st register
// (10 bytes), and then hands out only Bits/8 bytes of it.
void CpuTarget::ReadRegister(size_t Number, uint8_t *Out) {
  const Register &R = Registers(X64())[Number];
  uint8_t Raw[16] = {};
  switch (R.From) {
  case Source::Unicorn: Cpu.ReadRegisterBytes(R.Id, Raw); break;
  case Source::Zero: break;
  // CR4 and the DRn are always copied as 8 bytes from the board. The 32-bit description hands out
  // only the first 4 of them.
  case Source::Cr4: std::memcpy(Raw, &Cpu.Board().Cr4, 8); break;
  case Source::Dr: std::memcpy(Raw, &Cpu.Board().Dr[R.Index], 8); break;
  }
  std::memcpy(Out, Raw, R.Bits / 8);
}

// Writes a register when its value changes (a write of the program counter
// makes the emulator leave the code it is in, so an unchanged one is left
// alone). The board's registers are written as a probe would write them,
// without a trace event.
void CpuTarget::WriteRegister(size_t Number, const uint8_t *In) {
  // Old holds the current value zero-filled past Bits/8, and New is Old with its first Bits/8
  // bytes taken from In. For example, writing rip with the address it already holds returns at the
  // memcmp, and the emulator stays in its current code.
  const Register &R = Registers(X64())[Number];
  uint8_t Old[16] = {}, New[16] = {};
  ReadRegister(Number, Old);
  std::memcpy(New, Old, sizeof New);
  std::memcpy(New, In, R.Bits / 8);
  if (std::memcmp(Old, New, R.Bits / 8) == 0) {
    return;
  }
  // Segment registers are recognised by their emulator id, not by name or position.
  bool Segment = R.Id == UC_X86_REG_CS || R.Id == UC_X86_REG_SS || R.Id == UC_X86_REG_DS || R.Id == UC_X86_REG_ES ||
                 R.Id == UC_X86_REG_FS || R.Id == UC_X86_REG_GS;
  switch (R.From) {
  case Source::Unicorn:
    if (!Segment) { // the flat segments of firmware stay as they are
      // Re-reads the full register so that any bytes past Bits/8 keep the emulator's own contents
      // when it is written back.
      Cpu.ReadRegisterBytes(R.Id, Old);
      std::memcpy(Old, In, R.Bits / 8);
      Cpu.WriteRegisterBytes(R.Id, Old);
    }
    break;
  case Source::Zero: break;
  // New is always 8 bytes, zero past Bits/8. With the 32-bit description a write to cr4 of 0x20
  // stores 0x20 in the board's field with the upper half cleared, whatever it held before.
  case Source::Cr4: std::memcpy(&Cpu.Board().Cr4, New, 8); break;
  case Source::Dr: std::memcpy(&Cpu.Board().Dr[R.Index], New, 8); break;
  }
}

// A linear search by the generic name that lldb uses. A name no register carries gives 0, which is
// also the number of rax or eax.
size_t RegisterNumber(bool X64, const char *Generic) {
  const std::vector<Register> &Regs = Registers(X64);
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    if (Regs[Index].Generic != nullptr && std::strcmp(Regs[Index].Generic, Generic) == 0) {
      return Index;
    }
  }
  return 0;
}

// The mode comes from the processor on every call, so the register list that is used follows the
// processor's current mode.
bool CpuTarget::X64() const { return Cpu.CpuMode() == GuestCpu::Mode::X64; }

// With no permission bits asked for, any byte inside a mapped region qualifies, device windows
// included.
const uint8_t *CpuTarget::ReadableByte(uint64_t Address) { return Cpu.Memory().Host(Address, 1, 0); }

// Writable memory only: the images' code and read-only data, and flash,
// stay as they are.
uint8_t *CpuTarget::Writable(uint64_t Address, uint64_t Size) { return Cpu.Memory().Host(Address, Size, kWrite); }

sim::Board *CpuTarget::Board() { return &Cpu.Board(); }

// Opens a new feature element each time the Feature string changes from one register to the next.
// The lists keep every core register before every control register, which gives exactly two
// features.
std::string TargetXml(bool X64) {
  std::string Xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n";
  Xml += std::string("  <architecture>") + (X64 ? "i386:x86-64" : "i386") + "</architecture>\n";
  const char *Open = nullptr;
  const std::vector<Register> &Regs = Registers(X64);
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    const Register &R = Regs[Index];
    if (Open == nullptr || std::strcmp(Open, R.Feature) != 0) {
      if (Open != nullptr) {
        Xml += "  </feature>\n";
      }
      Xml += std::strcmp(R.Feature, "core") == 0 ? "  <feature name=\"org.gnu.gdb.i386.core\">\n"
                                                 : "  <feature name=\"org.boardsim.control\">\n";
      Open = R.Feature;
    }
    // regnum is the list index, so the numbers the client sends back are the ones ReadRegister and
    // WriteRegister expect.
    Xml += "    <reg name=\"" + std::string(R.Name) + "\" bitsize=\"" + std::to_string(R.Bits) + "\" type=\"" + R.Type +
           "\" regnum=\"" + std::to_string(Index) + "\"";
    if (R.Generic != nullptr) {
      Xml += std::string(" generic=\"") + R.Generic + "\"";
    }
    // Registers of the control feature go in the system group. Otherwise, the extended-precision
    // type or a name beginning with 'f' puts a register in the float group, and the rest go in
    // general.
    if (std::strcmp(R.Feature, "control") == 0) {
      Xml += " group=\"system\"";
    } else if (std::strcmp(R.Type, "i387_ext") == 0 || R.Name[0] == 'f') {
      Xml += " group=\"float\"";
    } else {
      Xml += " group=\"general\"";
    }
    Xml += "/>\n";
  }
  // Closes the last open feature. Both lists are non-empty, so a feature is always open at this
  // point.
  Xml += "  </feature>\n</target>\n";
  return Xml;
}

} // namespace emu::gdb
