// Locators, the scans below a bridge, and the PCI model they run on.
#include "pci/PciFixture.h"

#include "arch/Seam.h"

namespace {

class PciLocatorTest : public PciFixture {};

struct LocatorCase {
  uint32_t Locator;
  uint8_t Base, Limit;
  uint16_t Expected;
};

TEST_F(PciLocatorTest, ResolvesLocatorsAgainstTheRootComplexBusRange) {
  const LocatorCase Cases[] = {
      {0x0000C318, 0x40, 0x7F, 0x4318}, // index 3, offset 3, device 3
      {0x0000C318, 0x40, 0x41, 0x0018}, // beyond the limit: bus 0
      {0xABCDC318, 0x40, 0x7F, 0x4318}, // bits 31:16 ignored
      {0x0000C318, 0x40, 0x43, 0x4318}, // base + offset equal to the limit
      {0x0000FF0F, 0x00, 0xFF, 0x3F0F}, // largest offset
  };
  for (const LocatorCase &C : Cases) {
    Pci.SetRootBusRange(3, C.Base, C.Limit);
    B.Log.Clear();
    EXPECT_EQ(ResolvePciLocator(C.Locator), C.Expected) << std::hex << C.Locator << " limit " << (int)C.Limit;
    auto Writes = B.Log.Of(sim::EventKind::MmioWrite);
    ASSERT_EQ(Writes.size(), 2u);
    // The window's control register takes a whole 32-bit zero: a narrower
    // store would leave its upper bytes as they were.
    EXPECT_EQ(Writes[0].A, 0xE00000C0u);
    EXPECT_EQ(Writes[0].Value, 0u);
    EXPECT_EQ(Writes[0].Width, 4u);
    EXPECT_EQ(Writes[1].A, 0xE00000C4u);
    EXPECT_EQ(Writes[1].Value, 0x1C0ACu);
    EXPECT_EQ(Writes[1].Width, 4u);
    auto Reads = B.Log.Of(sim::EventKind::MmioRead);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].A, 0xE00000C8u);
    EXPECT_EQ(Reads[0].Width, 4u);
  }
  EXPECT_EQ(PciConfigAddress(0x4318, 0), 0xE4318000u);
}

TEST_F(PciLocatorTest, FindsTheFirstNetworkControllerBelowABridge) {
  Pci.AddBridge(0, 2, 0, 0x05, 0x07);
  Pci.AddFunction(0x05, 0, 0, 0x12345678, 0x010000);
  Pci.AddFunction(0x06, 0, 0, 0x15218086, 0x020000);
  Pci.AddFunction(0x07, 0, 0, 0x15218086, 0x020000);
  EXPECT_EQ(FindNetworkControllerBelow(0x0010), 0x06);
}

TEST_F(PciLocatorTest, ScanToBus255EndsAfterBus255) {
  Pci.AddBridge(0, 2, 0, 0x20, 0xFF);
  EXPECT_EQ(FindNetworkControllerBelow(0x0010), 0xFF);
  auto Reads = B.Log.Of(sim::EventKind::MmioRead);
  ASSERT_EQ(Reads.size(), 2u + (0xFF - 0x20 + 1));
  EXPECT_EQ(Reads.back().A, Ecam(0xFF, 0, 0, 0x0B));
  for (size_t Index = 2; Index < Reads.size(); Index++) {
    EXPECT_GE(Reads[Index].A, Ecam(0x20, 0, 0, 0));
  }

  // A controller on bus 255 itself is still found.
  Pci.AddFunction(0xFF, 0, 0, 0x15218086, 0x020000);
  EXPECT_EQ(FindNetworkControllerBelow(0x0010), 0xFF);
  Pci.AddFunction(0xFE, 0, 0, 0x15218086, 0x020000);
  EXPECT_EQ(FindNetworkControllerBelow(0x0010), 0xFE);
}

TEST_F(PciLocatorTest, AbsentBridgeGivesBus255ToBothScans) {
  EXPECT_EQ(FindNetworkControllerBelow(0x0010), 0xFF);
  EXPECT_EQ(FindLastPopulatedBus(0x0010), 0xFF);
  // Only the two bus-number reads of the bridge happen for the network scan.
  EXPECT_EQ(B.Log.Of(sim::EventKind::MmioRead).size(), 2u + 2u);
}

struct LastBusCase {
  uint8_t Secondary, Subordinate;
  std::vector<uint8_t> Answering;
  uint8_t Expected;
};

TEST_F(PciLocatorTest, FindsTheHighestAnsweringBus) {
  const LastBusCase Cases[] = {
      {0x10, 0x12, {}, 0x10},           // nothing above the secondary bus answers
      {0x10, 0x12, {0x11}, 0x11},       // the highest one that answers
      {0x10, 0x12, {0x11, 0x12}, 0x12}, // the subordinate bus answers
      {0x10, 0x12, {0x10}, 0x10},       // the secondary bus is never tested
      {0x12, 0x10, {0x11}, 0x10},       // subordinate below secondary: returned as is
  };
  unsigned Device = 3;
  for (const LastBusCase &C : Cases) {
    Device++;
    Pci.AddBridge(0, Device, 0, C.Secondary, C.Subordinate);
    for (uint8_t Bus : C.Answering) {
      Pci.AddFunction(Bus, 0, 0, 0x10FB8086, 0x020000);
    }
    EXPECT_EQ(FindLastPopulatedBus((uint16_t)(Device << 3)), C.Expected);
    for (uint8_t Bus : C.Answering) {
      Pci.Find(Bus, 0, 0)->Store(0, 4, 0xFFFFFFFF); // silent again for the next case
    }
  }
}

TEST_F(PciLocatorTest, SameSecondaryAndSubordinateReadsNoDevice) {
  Pci.AddBridge(0, 2, 0, 0x30, 0x30);
  EXPECT_EQ(FindLastPopulatedBus(0x0010), 0x30);
  EXPECT_EQ(B.Log.Of(sim::EventKind::MmioRead).size(), 2u);
}

TEST_F(PciLocatorTest, ModelAnswersConfigurationCyclesLikeHardware) {
  sim::PciFunctionModel &F = Pci.AddFunction(5, 0, 1, 0x165F14E4, 0x020000);
  F.Config[0x145] = 0xAB;
  // Absent functions read all ones at every width.
  EXPECT_EQ(MmioRead8(Ecam(5, 0, 0, 0)), 0xFF);
  EXPECT_EQ(MmioRead16(Ecam(5, 0, 0, 0)), 0xFFFF);
  EXPECT_EQ(MmioRead32(Ecam(6, 3, 2, 0x100)), 0xFFFFFFFFu);
  // Present: identifier, extended space, stores kept, identifier read-only.
  EXPECT_EQ(MmioRead32(Ecam(5, 0, 1, 0)), 0x165F14E4u);
  EXPECT_EQ(MmioRead8(Ecam(5, 0, 1, 0x145)), 0xAB);
  MmioWrite16(Ecam(5, 0, 1, 0x04), 0x0406);
  EXPECT_EQ(MmioRead32(Ecam(5, 0, 1, 0x04)), 0x00000406u);
  MmioWrite32(Ecam(5, 0, 1, 0x00), 0);
  EXPECT_EQ(MmioRead16(Ecam(5, 0, 1, 0x02)), 0x165F);
  // The legacy ports reach the same space.
  IoWrite32(0xCF8, 0x80000000u | (0x0501u << 8) | 0x08);
  EXPECT_EQ(IoRead32(0xCFC) >> 8, 0x020000u);
  IoWrite32(0xCF8, 0x80000000u | (0x0500u << 8));
  EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
}

} // namespace
