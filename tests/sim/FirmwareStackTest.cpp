// The stack host-compiled firmware runs on: where it lies, that the
// firmware's own stack addresses never read as board RAM, and that a call on
// it returns and throws as a direct call would.
#include "sim/FirmwareStack.h"
#include "sim/Reconcile.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

bool Overlap(uint64_t Start, uint64_t Size, const sim::FirmwareStackSpan &Stack) {
  return Start < Stack.Start + Stack.Size && Stack.Start < Start + Size;
}

TEST(FirmwareStack, LiesBelow4GiBAndOutsideEveryArenaSlot) {
  sim::FirmwareStackSpan Stack = sim::FirmwareStack();
  EXPECT_EQ(Stack.Start, sim::kFirmwareStackBase) << "the same addresses in every run";
  EXPECT_LE(Stack.Start + Stack.Size, 1ull << 32) << "a 32-bit register holds every address of it whole";
  EXPECT_FALSE(Overlap(sim::kLowArenaBase, sim::kLowArenaSlots * sim::kLowArenaStride, Stack)) << "the low row";
  // Boards alive at once, each in its own slot, and one with a high arena.
  std::vector<std::unique_ptr<sim::Memory>> Boards;
  for (int Index = 0; Index < 3; Index++) {
    Boards.push_back(std::make_unique<sim::Memory>());
  }
  Boards.back()->AddHighArena();
  for (const auto &Ram : Boards) {
    for (const sim::FixedRegion *Arena : {&Ram->LowArena(), &Ram->HighArena()}) {
      EXPECT_FALSE(Arena->Size() != 0 && Overlap(Arena->Address(), Arena->Size(), Stack));
    }
    EXPECT_FALSE(Ram->Held(Stack.Start));
    EXPECT_FALSE(Ram->Held(Stack.Start + Stack.Size - 1));
  }
}

TEST(FirmwareStack, TheFirmwaresStackTextIsNeverAtABoardAddress) {
  // Every debug-trap write hands over the text in the driver's own stack
  // frame: EAX carries its address in 32 bits.
  sim::Runner R(sim::ParseBoardDescription("board.json", R"({
    "cpu": { "msrs": { "0xC0010058": "0xE0000021" } },
    "debug": { "settings": { "debugOutputEnabled": 1 },
               "debugTrapBuffer": { "capacity": 32, "outputEnabled": 1, "buffered": 0 } },
    "s3": { "commBuffer": true },
    "platform": ["installSmmReadyToLock", { "action": "writeS3Table", "valid": true }, "signalEndOfDxe"]
  })"));
  R.Run();
  ASSERT_EQ(R.Boards().size(), 1u);
  const sim::Board &B = *R.Boards().front();
  sim::FirmwareStackSpan Stack = sim::FirmwareStack();
  size_t Writes = 0;
  for (const sim::Event &E : B.Log.All()) {
    if (E.Kind != sim::EventKind::PortWriteTagged) {
      continue;
    }
    Writes++;
    EXPECT_TRUE(Stack.Contains(E.Value)) << sim::Describe(E) << ": the whole address of the firmware's frame";
    EXPECT_FALSE(B.Ram.Held(E.Value)) << sim::Describe(E);
    EXPECT_EQ(sim::Reconciled(E, B).Value, sim::kOutsideBoardRam) << sim::Describe(E);
  }
  EXPECT_GE(Writes, 2u);
}

TEST(FirmwareStack, CallsReturnAndThrowAsDirectCalls) {
  sim::FirmwareStackSpan Stack = sim::FirmwareStack();
  // Frame addresses, not addresses of locals: under the address sanitizer
  // the test's own locals may live on its separate use-after-return frames.
  uint64_t Outer = 0, Inner = 0;
  sim::RunOnFirmwareStack([&] {
    Outer = (uint64_t)(uintptr_t)__builtin_frame_address(0);
    // A call from inside stays on the same stack, in place.
    sim::RunOnFirmwareStack([&] { Inner = (uint64_t)(uintptr_t)__builtin_frame_address(0); });
  });
  EXPECT_TRUE(Stack.Contains(Outer));
  EXPECT_TRUE(Stack.Contains(Inner));
  EXPECT_LT(Inner, Outer) << "the inner call runs deeper on the same stack";

  // What the call throws (a board stop, say) reaches the caller, and the
  // stack is free for the next call.
  EXPECT_THROW(sim::RunOnFirmwareStack([] { throw sim::BoardStop{sim::BoardStop::Reason::Reset}; }),
               sim::BoardStop);
  EXPECT_THROW(sim::RunOnFirmwareStack([] { sim::RunOnFirmwareStack([] { throw std::runtime_error("deep"); }); }),
               std::runtime_error);
  bool Ran = false;
  sim::RunOnFirmwareStack([&] { Ran = true; });
  EXPECT_TRUE(Ran);
}

// One stack, and the firmware's module-wide variables, serve one boot at a
// time: another thread that wants the stack while a call runs on it is
// refused with a message, and gets it once the call is over.
TEST(FirmwareStack, AnotherThreadIsRefusedWhileACallRuns) {
  std::atomic<int> Step{0};
  std::thread Holder([&] {
    sim::RunOnFirmwareStack([&] {
      Step = 1;
      while (Step.load() != 2) {
        std::this_thread::yield();
      }
    });
  });
  while (Step.load() != 1) {
    std::this_thread::yield();
  }
  std::string Refused;
  try {
    sim::RunOnFirmwareStack([] {});
  } catch (const std::runtime_error &Error) {
    Refused = Error.what();
  }
  Step = 2;
  Holder.join();
  EXPECT_NE(Refused.find("the host firmware stack is in use by another thread"), std::string::npos) << Refused;
  bool Ran = false;
  sim::RunOnFirmwareStack([&] { Ran = true; });
  EXPECT_TRUE(Ran);
}

// The guard below the stack is wider than any frame a call can open without
// probing its pages.
TEST(FirmwareStack, HasAGuardNoFrameStepsOver) {
  sim::FirmwareStackSpan Stack = sim::FirmwareStack();
  EXPECT_GE(sim::kFirmwareStackGuard, 64u << 10);
  // The kernel's view of the lowest part of the stack: one mapping that
  // nothing can read, write or execute, as wide as the guard.
  FILE *Maps = std::fopen("/proc/self/maps", "r");
  ASSERT_NE(Maps, nullptr);
  char Line[512];
  bool Found = false;
  while (std::fgets(Line, sizeof Line, Maps) != nullptr) {
    unsigned long long From = 0, To = 0;
    char Perms[5] = {};
    if (std::sscanf(Line, "%llx-%llx %4s", &From, &To, Perms) == 3 && From == Stack.Start) {
      Found = true;
      EXPECT_EQ(To - From, sim::kFirmwareStackGuard) << Line;
      EXPECT_EQ(std::string(Perms).substr(0, 3), "---") << Line;
    }
  }
  std::fclose(Maps);
  EXPECT_TRUE(Found) << "no mapping starts at the stack";
}

} // namespace
