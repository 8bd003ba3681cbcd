// Guest stores on the emulated processor, with the repair to the emulator's
// store path in place: stores to plain data take the fast path, and every
// store that needs the emulator's checks still gets them (code that writes
// code, a watch on data set after the data page went fast, read-only memory),
// in 64-bit and 32-bit code. The same cases run with the repair turned off
// (ctest store_path_without_repair). Beside them, on the same small
// processor: watches on data, and aborts in board code.
#include "emu/EmulatorPatch.h"
#include "emu/Services.h"
#include "sim/Board.h"

#include <unicorn/unicorn.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <tuple>
#include <vector>

namespace {

constexpr uint64_t kBelowCode = 0xFF000; // read and write, just below the code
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

class TinyGuest : public ::testing::Test {
protected:
  explicit TinyGuest(emu::GuestCpu::Mode Mode = emu::GuestCpu::Mode::X64)
      : Services("services", kServices, 64u << 10), Hooks(Services), BelowCode(4096), Code(4096), Data(4096),
        ReadOnly(4096), Stack(16384), Cpu(Mode, Hooks, [](uint64_t) { return std::string(); }) {
    Space.Add(Services.AsRegion());
    Space.Add({"below code", kBelowCode, BelowCode.Size(), BelowCode.Data(), emu::kRead | emu::kWrite});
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
  emu::HostPages BelowCode, Code, Data, ReadOnly, Stack;
  emu::AddressSpace Space;
  emu::GuestCpu Cpu;
};

using StorePath = TinyGuest;

class StorePath32 : public TinyGuest {
protected:
  StorePath32() : TinyGuest(emu::GuestCpu::Mode::Ia32) {}
};

TEST_F(StorePath, StoresToDataTakeTheFastPathAndReachTheBoardsMemory) {
  Put(kCode + 0x100, StoreDword(kData + 8, 0x12345678));
  uint64_t Before = emu::EmulatorPatchUses();
  Run(kCode + 0x100);
  uint32_t Seen = 0;
  std::memcpy(&Seen, Data.Data() + 8, 4);
  EXPECT_EQ(Seen, 0x12345678u);
  if (emu::EmulatorRepair().Active) {
    EXPECT_GT(emu::EmulatorPatchUses(), Before) << "the repair is active but did not act";
  } else {
    EXPECT_EQ(emu::EmulatorPatchUses(), Before) << "the repair acted while off";
  }
}

// The library of this build is one the repair knows, and its probe at
// start reached every replaced function; turned off, it stays off.
TEST(EmulatorRepair, ProvesItselfOnTheLibraryOfThisBuild) {
  const emu::EmulatorRepairStatus &S = emu::EmulatorRepair();
  const char *Setting = std::getenv("BOARDSIM_EMULATOR_REPAIR");
  if (Setting != nullptr && std::string(Setting) == "off") {
    EXPECT_FALSE(S.Active);
    EXPECT_NE(emu::EmulatorRepairLine().find("store-path repair: off (Unicorn 2.0, build ID "), std::string::npos)
        << emu::EmulatorRepairLine();
    return;
  }
  EXPECT_TRUE(S.Active) << emu::EmulatorRepairLine();
  EXPECT_NE(emu::EmulatorRepairLine().find("store-path repair: active (Unicorn 2.0, build ID f439d3d0"),
            std::string::npos)
      << emu::EmulatorRepairLine();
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

// A watch on writes takes only its own page off the fast path (with the
// repair): a store to another data page goes fast, the watched one is seen.
TEST_F(StorePath, AWatchOnWritesLeavesTheOtherPagesFast) {
  Put(kCode + 0x100, StoreDword(kBelowCode + 8, 5));
  Put(kCode + 0x200, StoreDword(kData, 7));
  WriteCounter Counter;
  Cpu.Observe(&Counter);
  uint64_t Watch = Cpu.WatchData(kData, 4, false, true);
  uint64_t Before = emu::EmulatorPatchUses();
  Run(kCode + 0x100);
  Run(kCode + 0x200);
  EXPECT_EQ(Counter.Writes, std::vector<uint64_t>{kData});
  EXPECT_EQ(emu::EmulatorPatchUses() > Before, emu::EmulatorRepair().Active)
      << "the page without a watch did not go fast";
  Cpu.UnwatchData(Watch);
}

// On device memory (nothing decodes this address: the board's device
// model answers) a watch on writes still sees the store. (32-bit code: the
// address is below 4 GiB as it stands.)
TEST_F(StorePath32, AWatchOnWritesToDeviceMemorySeesTheStore) {
  constexpr uint64_t kDevice = 0xFED00040;
  Put(kCode + 0x100, StoreDword(uint32_t(kDevice), 9));
  WriteCounter Counter;
  Cpu.Observe(&Counter);
  uint64_t Watch = Cpu.WatchData(kDevice, 4, false, true);
  Run(kCode + 0x100);
  EXPECT_EQ(Counter.Writes, std::vector<uint64_t>{kDevice});
  Cpu.UnwatchData(Watch);
}

TEST_F(StorePath, AStoreThatCrossesIntoACodePageRewritesTheCode) {
  Put(kCode, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}); // mov eax, 1; ret
  Put(kCode + 0x100, StoreDword(kCode - 0x100, 7)); // makes the page below fast
  Put(kCode + 0x200, StoreDword(kCode - 2, 0x2AB85555)); // B8 2A at kCode: mov eax, 0x2A
  EXPECT_EQ(Run(kCode), 1u);
  Run(kCode + 0x100);
  Run(kCode + 0x100);
  Run(kCode + 0x200);
  EXPECT_EQ(Run(kCode), 0x2Au) << "the store's second half changed code that was translated";
  EXPECT_EQ(BelowCode.Data()[4096 - 2], 0x55);
}

// The PEI module's processor (IA-32): the same rules.
TEST_F(StorePath32, StoresToDataTakeTheFastPathAndCodeThatWritesCodeRunsWhatItWrote) {
  Put(kCode, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
  Put(kCode + 0x100, StoreDword(kData + 8, 0x12345678));
  Put(kCode + 0x200, StoreDword(kCode, 0x000003B8)); // mov eax, 3
  uint64_t Before = emu::EmulatorPatchUses();
  EXPECT_EQ(Run(kCode), 1u);
  Run(kCode + 0x100);
  Run(kCode + 0x100);
  uint32_t Seen = 0;
  std::memcpy(&Seen, Data.Data() + 8, 4);
  EXPECT_EQ(Seen, 0x12345678u);
  EXPECT_EQ(emu::EmulatorPatchUses() > Before, emu::EmulatorRepair().Active);
  Run(kCode + 0x200);
  EXPECT_EQ(Run(kCode), 3u);
  Put(kCode + 0x300, StoreDword(kReadOnly, 1));
  EXPECT_THROW(Run(kCode + 0x300), sim::BoardStop);
  EXPECT_EQ(ReadOnly.Data()[0], 0);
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

namespace {

// ---- Watches on data ------------------------------------------------------

struct AccessLog : emu::GuestObserver {
  std::vector<std::tuple<bool, uint64_t, unsigned>> Seen; // write, address, size
  void Instruction(emu::GuestCpu &, uint64_t) override {}
  void Access(emu::GuestCpu &, bool Write, uint64_t Address, unsigned Size) override {
    Seen.emplace_back(Write, Address, Size);
  }
  void Faulted(emu::GuestCpu &, const std::string &) override {}
};

// mov al/ax/eax/rax, [Address] or the store of it, by width.
std::vector<uint8_t> Access(bool Store, unsigned Width, uint32_t Address) {
  std::vector<uint8_t> Bytes;
  if (Width == 2) {
    Bytes.push_back(0x66);
  } else if (Width == 8) {
    Bytes.push_back(0x48);
  }
  Bytes.push_back(Store ? (Width == 1 ? 0x88 : 0x89) : (Width == 1 ? 0x8A : 0x8B));
  Bytes.insert(Bytes.end(), {0x04, 0x25});
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Bytes.push_back(uint8_t(Address >> Shift));
  }
  return Bytes;
}

// A watch on 4 bytes, set after the code that reads and writes around them
// ran (translated, its data page on the fast path): every access that
// touches a watched byte is seen, with its own address and size, whatever
// its width and wherever it starts; the others are not.
TEST_F(TinyGuest, AWatchSeesEveryAccessThatTouchesItsBytes) {
  constexpr uint64_t kWatched = kData + 0x40;
  struct Case {
    int Offset; // from the watch
    unsigned Width;
    bool Touches;
  } Cases[] = {
      {-8, 8, false}, {-7, 8, true}, {-4, 4, false}, {-3, 4, true}, {-2, 2, false}, {-1, 2, true},
      {-1, 1, false}, {0, 1, true},  {0, 8, true},   {1, 2, true},  {2, 4, true},   {3, 8, true},
      {3, 1, true},   {4, 1, false}, {4, 8, false},  {5, 2, false},
  };
  std::vector<uint8_t> Code;
  for (bool Store : {false, true}) {
    for (const Case &C : Cases) {
      std::vector<uint8_t> One = Access(Store, C.Width, uint32_t(kWatched + C.Offset));
      Code.insert(Code.end(), One.begin(), One.end());
    }
  }
  Code.push_back(0xC3);
  Put(kCode + 0x100, Code);
  AccessLog Log;
  Cpu.Observe(&Log);
  Run(kCode + 0x100);
  Run(kCode + 0x100);
  ASSERT_TRUE(Log.Seen.empty());

  for (auto [Read, Write] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
    uint64_t Watch = Cpu.WatchData(kWatched, 4, Read, Write);
    Log.Seen.clear();
    Run(kCode + 0x100);
    std::vector<std::tuple<bool, uint64_t, unsigned>> Expected;
    for (bool Store : {false, true}) {
      for (const Case &C : Cases) {
        if (C.Touches && (Store ? Write : Read)) {
          Expected.emplace_back(Store, kWatched + C.Offset, C.Width);
        }
      }
    }
    EXPECT_EQ(Log.Seen, Expected) << "read " << Read << ", write " << Write;
    Cpu.UnwatchData(Watch);
  }
  Log.Seen.clear();
  Run(kCode + 0x100);
  EXPECT_TRUE(Log.Seen.empty()) << "no report once the watches are gone";
}

// ---- Aborts ------------------------------------------------------------------

// Board code (here a debugger's observer) that aborts inside one of the
// emulator's callbacks ends the process with its own cause; it is not taken
// for the emulator giving up on an encoding.
struct Terminates : emu::GuestObserver {
  void Instruction(emu::GuestCpu &, uint64_t) override { std::terminate(); }
  void Access(emu::GuestCpu &, bool, uint64_t, unsigned) override {}
  void Faulted(emu::GuestCpu &, const std::string &) override {}
};

using TinyGuestDeathTest = TinyGuest;

TEST_F(TinyGuestDeathTest, AnAbortInBoardCodeIsNotTheEmulators) {
  Put(kCode + 0x100, StoreDword(kData, 1));
  Terminates Observer;
  EXPECT_EXIT(
      {
        Cpu.Observe(&Observer);
        try {
          Run(kCode + 0x100);
        } catch (...) {
          std::fprintf(stderr, "the boot ended: %s\n",
                       Board.Log.All().empty() ? "" : Board.Log.All().back().Text.c_str());
          std::exit(0);
        }
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called");
}

} // namespace
