// Guest stores on the emulated processor, with the repair to the emulator's
// store path in place: stores to plain data take the fast path, and every
// store that needs the emulator's checks still gets them (code that writes
// code, a watch on data set after the data page went fast, read-only memory).
#include "emu/EmulatorPatch.h"
#include "emu/Services.h"
#include "sim/Board.h"

#include <unicorn/unicorn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kCode = 0x100000;     // read, write and execute
constexpr uint64_t kData = 0x200000;     // read and write
constexpr uint64_t kReadOnly = 0x300000; // read only
constexpr uint64_t kStack = 0x400000;
constexpr uint64_t kServices = 0x700000;

struct WriteCounter : emu::GuestObserver {
  std::vector<uint64_t> Writes;
  void Instruction(emu::GuestCpu &, uint64_t) override {}
  void Access(emu::GuestCpu &, bool Write, uint64_t Address, unsigned) override {
    if (Write) {
      Writes.push_back(Address);
    }
  }
  void Faulted(emu::GuestCpu &, const std::string &) override {}
};

class StorePath : public ::testing::Test {
protected:
  StorePath()
      : Services("services", kServices, 64u << 10), Hooks(Services), Code(4096), Data(4096), ReadOnly(4096),
        Stack(16384), Cpu(emu::GuestCpu::Mode::X64, Hooks, [](uint64_t) { return std::string(); }) {
    Space.Add(Services.AsRegion());
    Space.Add({"code", kCode, Code.Size(), Code.Data(), emu::kRead | emu::kWrite | emu::kExecute});
    Space.Add({"data", kData, Data.Size(), Data.Data(), emu::kRead | emu::kWrite});
    Space.Add({"read-only data", kReadOnly, ReadOnly.Size(), ReadOnly.Data(), emu::kRead});
    Space.Add({"stack", kStack, Stack.Size(), Stack.Data(), emu::kRead | emu::kWrite});
    Cpu.SetStackTop(kStack + Stack.Size());
    Cpu.Attach(Board, Space);
  }

  void Put(uint64_t At, std::vector<uint8_t> Bytes) { std::memcpy(Code.Data() + (At - kCode), Bytes.data(), Bytes.size()); }
  uint64_t Run(uint64_t Function) { return Cpu.Call(Function, {}, "test function"); }

  // mov dword [Address], Value; ret
  static std::vector<uint8_t> StoreDword(uint32_t Address, uint32_t Value) {
    std::vector<uint8_t> Bytes{0xC7, 0x04, 0x25};
    for (uint32_t Word : {Address, Value}) {
      for (int Shift = 0; Shift < 32; Shift += 8) {
        Bytes.push_back(uint8_t(Word >> Shift));
      }
    }
    Bytes.push_back(0xC3);
    return Bytes;
  }

  sim::Board Board;
  emu::ServiceRegion Services;
  emu::HookArea Hooks;
  emu::HostPages Code, Data, ReadOnly, Stack;
  emu::AddressSpace Space;
  emu::GuestCpu Cpu;
};

TEST_F(StorePath, StoresToDataTakeTheFastPathAndReachTheBoardsMemory) {
  Put(kCode + 0x100, StoreDword(kData + 8, 0x12345678));
  uint64_t Before = emu::EmulatorPatchUses();
  Run(kCode + 0x100);
  uint32_t Seen = 0;
  std::memcpy(&Seen, Data.Data() + 8, 4);
  EXPECT_EQ(Seen, 0x12345678u);
  unsigned Major = 0, Minor = 0;
  uc_version(&Major, &Minor);
  if (Major == 2 && Minor == 0) {
    EXPECT_GT(emu::EmulatorPatchUses(), Before) << "the repair is not in this executable";
  }
}

TEST_F(StorePath, CodeThatWritesCodeRunsWhatItWrote) {
  // A function translated once, then rewritten by a guest store: the next
  // call runs the new bytes.
  Put(kCode, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}); // mov eax, 1; ret
  Put(kCode + 0x100, {0xC6, 0x04, 0x25, 0x01, 0x00, 0x10, 0x00, 0x2A, 0xC3}); // mov byte [kCode + 1], 0x2A; ret
  EXPECT_EQ(Run(kCode), 1u);
  Run(kCode + 0x100);
  EXPECT_EQ(Run(kCode), 0x2Au);
  // A store into the very block that is running: the rest of the block
  // runs as rewritten.
  Put(kCode + 0x200, {0xC6, 0x04, 0x25, 0x09, 0x02, 0x10, 0x00, 0x2A, // mov byte [kCode + 0x209], 0x2A
                      0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});           // mov eax, 1; ret
  EXPECT_EQ(Run(kCode + 0x200), 0x2Au);
}

TEST_F(StorePath, AWatchSetAfterTheDataWentFastSeesTheNextStore) {
  Put(kCode + 0x100, StoreDword(kData, 7));
  // Twice: the first run still finds the emulator settling its TLB; by the
  // second the data page is on the fast path.
  Run(kCode + 0x100);
  Run(kCode + 0x100);
  WriteCounter Counter;
  Cpu.Observe(&Counter);
  uint64_t Watch = Cpu.WatchData(kData, 4, false, true);
  Run(kCode + 0x100);
  EXPECT_EQ(Counter.Writes, std::vector<uint64_t>{kData});
  Cpu.UnwatchData(Watch);
  Run(kCode + 0x100);
  EXPECT_EQ(Counter.Writes.size(), 1u) << "no report once the watch is gone";
}

TEST_F(StorePath, AStoreToReadOnlyMemoryStillFaults) {
  Put(kCode + 0x100, StoreDword(kData, 1));
  Put(kCode + 0x200, StoreDword(kReadOnly, 1));
  Run(kCode + 0x100);
  EXPECT_THROW(Run(kCode + 0x200), sim::BoardStop);
  ASSERT_FALSE(Board.Log.All().empty());
  EXPECT_NE(Board.Log.All().back().Text.find("write to read-only memory"), std::string::npos)
      << Board.Log.All().back().Text;
  EXPECT_EQ(ReadOnly.Data()[0], 0);
}

} // namespace
