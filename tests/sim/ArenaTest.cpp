// The board's RAM arenas come back zeroed for the next board at the same
// address: what the firmware wrote into blocks it was given, and what a stray
// write left beyond them.
#include "sim/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

bool AllZero(const uint8_t *Bytes, uint64_t Size) {
  for (uint64_t Index = 0; Index < Size; Index++) {
    if (Bytes[Index] != 0) {
      return false;
    }
  }
  return true;
}

TEST(Arena, ComesBackZeroedInsideAndBeyondWhatWasHandedOut) {
  uint64_t LowAt = 0, HighAt = 0, LowSize = 0, HighSize = 0;
  {
    sim::Memory Ram;
    Ram.AddHighArena();
    auto *Block = static_cast<uint8_t *>(Ram.Allocate(10000));
    auto *Pool = static_cast<uint8_t *>(Ram.AllocateDxePool(300, 4));
    ASSERT_NE(Block, nullptr);
    ASSERT_NE(Pool, nullptr);
    std::memset(Block, 0xA5, 10000);
    std::memset(Pool, 0x5A, 300);
    LowAt = Ram.LowArena().Address();
    HighAt = Ram.HighArena().Address();
    LowSize = Ram.LowArena().Size();
    HighSize = Ram.HighArena().Size();
    // Stray writes: just past the last block, in the next page, far beyond,
    // and the last byte of each arena.
    uint8_t *Low = Ram.LowArena().Base();
    uint8_t *High = Ram.HighArena().Base();
    for (uint64_t Offset : {uint64_t(10240), uint64_t(16384), uint64_t(5u << 20), LowSize - 1}) {
      Low[Offset] = 0x77;
    }
    for (uint64_t Offset : {uint64_t(320), uint64_t(8192), HighSize - 1}) {
      High[Offset] = 0x77;
    }
    Ram.Release();
  }
  sim::Memory Next;
  Next.AddHighArena();
  ASSERT_EQ(Next.LowArena().Address(), LowAt) << "the next board gets the same slot";
  ASSERT_EQ(Next.HighArena().Address(), HighAt);
  EXPECT_TRUE(AllZero(Next.LowArena().Base(), LowSize));
  EXPECT_TRUE(AllZero(Next.HighArena().Base(), HighSize));
  // And it is memory that can be written again.
  Next.LowArena().Base()[LowSize - 1] = 1;
  Next.HighArena().Base()[HighSize - 1] = 1;
}

TEST(Arena, ABoardThatNeverReleasesItsArenaStillLeavesItZeroed) {
  uint64_t At = 0;
  uint64_t Size = 0;
  {
    sim::Memory Ram;
    At = Ram.LowArena().Address();
    Size = Ram.LowArena().Size();
    Ram.LowArena().Base()[Size / 2] = 0x11; // nothing handed out: all of it is stray
  }
  sim::Memory Next;
  ASSERT_EQ(Next.LowArena().Address(), At);
  EXPECT_TRUE(AllZero(Next.LowArena().Base(), Size));
}

} // namespace
