// The "pci" section of a board file as the PCI model builds it.
#include "sim/Description.h"
#include "sim/Pci.h"
#include "sim/Runner.h"

#include "arch/Seam.h"

#include <gtest/gtest.h>

namespace {

TEST(PciDescription, BuildsTheDescribedTopology) {
  const char Text[] = R"({
    "pci": {
      "rootComplexes": [ { "index": 2, "base": "0x80", "limit": "0xBF" } ],
      "bridges": [ { "at": "0:03.1", "secondary": "0x81", "subordinate": "0x82" } ],
      "functions": [
        { "at": "81:00.0", "id": "0x101515B3", "subsystem": "0x0000091F", "rom": "0xFE000001",
          "vpd": { "at": "0x48", "polls": "never", "image": "56 41 01 32" } },
        { "at": "82:00.1", "id": "0x15728086", "bar0": "mem64", "mac": "3C FD FE 01 02 03",
          "config": { "0x34": "50", "0x50": "10 50" } }
      ]
    }
  })";
  sim::BoardDescription D = sim::ParseBoardDescription("pci.json", Text);
  sim::Board B;
  sim::ApplyDescription(D, B);
  sim::AttachedBoard Attach(B);
  sim::PciModel &Pci = sim::PciOf(B);

  // Root complex 2's range lands in one indirect register as 0xBF800000: limit 0xBF in bits 24-31,
  // base 0x80 in bits 16-23.
  EXPECT_EQ(Pci.IndirectRegisters.at(0x1C0A8), 0xBF800000u);
  // Bridge 0:03.1 in the ECAM window has device 3 at bit 15 and function 1 at bit 12. The bridge
  // header's secondary and subordinate bus bytes sit at 0x19 and 0x1A.
  EXPECT_EQ(MmioRead8(0xE0000000u + (0x03u << 15) + (1u << 12) + 0x19), 0x81);
  EXPECT_EQ(MmioRead8(0xE0000000u + (0x03u << 15) + (1u << 12) + 0x1A), 0x82);

  sim::PciFunctionModel *Vpd = Pci.Find(0x81, 0, 0);
  ASSERT_NE(Vpd, nullptr);
  EXPECT_EQ(Vpd->Read(0x2C, 4), 0x0000091Fu);
  EXPECT_EQ(Vpd->Read(0x30, 4), 0xFE000001u);
  // No class is described, yet base class byte 0x0B reads 0x02.
  EXPECT_EQ(Vpd->Read(0x0B, 1), 0x02u);
  EXPECT_EQ(Vpd->VpdCapability, 0x48);
  EXPECT_EQ(Vpd->Read(0x34, 1), 0x40u); // a PCI Express capability first
  // Little-endian: ID 0x10 at 0x40 and next pointer 0x48 at 0x41, leading to the VPD capability.
  EXPECT_EQ(Vpd->Read(0x40, 2), 0x4810u);
  EXPECT_EQ(Vpd->Read(0x48, 1), 0x03u);
  // "never" becomes UINT32_MAX polls.
  EXPECT_EQ(Vpd->VpdPolls, UINT32_MAX);
  // The four described image bytes are padded out to 256.
  ASSERT_EQ(Vpd->VpdImage.size(), 256u);
  EXPECT_EQ(Vpd->VpdImage[3], '2');

  sim::PciFunctionModel *Intel = Pci.Find(0x82, 0, 1);
  ASSERT_NE(Intel, nullptr);
  EXPECT_EQ(Intel->Read(0x10, 4) & 0x7, 0x4u); // 64-bit memory BAR
  // The 64-bit BAR spans 0x10 and 0x14; with its four flag bits masked, it is the host address of
  // BarMemory.
  uint64_t Base = ((uint64_t)Intel->Read(0x14, 4) << 32 | Intel->Read(0x10, 4)) & ~0xFull;
  ASSERT_NE(Intel->BarMemory, nullptr);
  EXPECT_EQ(Base, (uint64_t)(uintptr_t)Intel->BarMemory);
  EXPECT_EQ(Intel->BarMemory[0x5400], 0x3C);
  EXPECT_EQ(Intel->BarMemory[0x1E2123], 0x01);
  EXPECT_EQ(Intel->BarMemory[0x1E2141], 0x03);
  EXPECT_EQ(Intel->Read(0x50, 2), 0x5010u); // a capability that points at itself, as described
  // Describing 82:00.1 adds no function 0 beside it.
  EXPECT_FALSE(Pci.Find(0x82, 0, 0));
}

TEST(PciDescription, VpdReadCompletesAfterTheDescribedPolls) {
  sim::Board B;
  sim::AttachedBoard Attach(B);
  sim::PciModel &Pci = sim::PciOf(B);
  sim::PciFunctionModel &F = Pci.AddFunction(2, 0, 0, 0x101515B3, 0x020000);
  Pci.AddVpd(F, 0x60, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 2);
  const uint64_t Address = 0xE0000000u + (2u << 20) + 0x62;
  MmioWrite16(Address, 4);
  // With 2 polls, bit 15 stays clear for two reads and is set on the third. The data register then
  // holds image bytes 4-7 little-endian, giving 0x88776655.
  EXPECT_EQ(MmioRead16(Address), 0x0004);
  EXPECT_EQ(MmioRead16(Address), 0x0004);
  EXPECT_EQ(MmioRead16(Address), 0x8004);
  EXPECT_EQ(MmioRead32(Address + 2), 0x88776655u);
  EXPECT_EQ(MmioRead16(Address), 0x8004); // stays complete until the next address write
}

} // namespace
