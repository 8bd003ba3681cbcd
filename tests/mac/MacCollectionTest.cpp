// MAC collection: the lists, the device table, and each controller family.
#include "pci/PciFixture.h"

#include "PcdTokens.h"
#include "dxe/mac/MacCollection.h"
#include "sim/PciDescription.h"

#include <array>
#include <cstring>
#include <functional>

namespace {

using Mac = std::array<uint8_t, 6>;
// Both lists are filled with this before each collection, so any byte still 0xA5 afterwards was
// not written.
constexpr uint8_t kMarker = 0xA5;
// Indexed by device number 1 to 4; entry 0 only lets Device index the array directly.
const UINTN kLocatorTokens[5] = {0, PcdLanLocator1, PcdLanLocator2, PcdLanLocator3, PcdLanLocator4};

class MacCollectionTest : public PciFixture {
protected:
  // Ten bytes: the tests read a count at First[3] and one 6-byte entry after it (3 + 1 + 6), which
  // leaves First[0..2] to check as untouched.
  uint8_t First[10];
  // A count byte and three 6-byte entries (1 + 3 * 6 = 19), one entry for each of devices 2 to 4.
  uint8_t Second[19];

  // Runs once per test, so tests that collect several times refill the markers themselves.
  void SetUp() override {
    PciFixture::SetUp();
    std::memset(First, kMarker, sizeof First);
    std::memset(Second, kMarker, sizeof Second);
  }

  // Device N (1-4) sits on bus 0x10 + N below root port 0:01.(N-1).
  static uint8_t BusOf(unsigned Device) { return (uint8_t)(0x10 + Device); }
  // Sets the device's locator token to the value AddRootPort returns for root-port function Device
  // - 1. For example, device 3 goes on 0:01.2 with bus 0x13, and nothing is added below it yet.
  void PlaceDevice(unsigned Device) {
    Token(kLocatorTokens[Device], AddRootPort(Device - 1, BusOf(Device)));
  }
  // Each controller sits at device 0 of its own bus, and every one gets the same class code
  // 0x020000.
  sim::PciFunctionModel &AddController(unsigned Device, unsigned Function, uint32_t Identifier) {
    PlaceDevice(Device);
    return Pci.AddFunction(BusOf(Device), 0, Function, Identifier, 0x020000);
  }

  EFI_STATUS Collect() { return GetOnboardMacAddresses(First, Second); }

  // List points at the count byte, and entries are numbered from 1, so entry 2 occupies bytes 7 to
  // 12.
  Mac EntryOf(const uint8_t *List, unsigned Entry) const {
    Mac Out;
    std::memcpy(Out.data(), List + 1 + 6 * (Entry - 1), 6);
    return Out;
  }
};

// On board 8, the first list's count becomes zero and no other byte of either list changes. There
// is no stall and no MMIO read, even though a controller is present.
TEST_F(MacCollectionTest, Board8CollectsNothingAndLeavesListBAlone) {
  Token(PcdBoardId, 8);
  AddController(1, 0, 0x10FB8086);
  EXPECT_EQ(Collect(), EFI_SUCCESS);
  EXPECT_EQ(First[3], 0);
  for (unsigned Index : {0, 1, 2, 4, 9}) {
    EXPECT_EQ(First[Index], kMarker) << Index;
  }
  for (uint8_t Byte : Second) {
    EXPECT_EQ(Byte, kMarker);
  }
  EXPECT_TRUE(B.Log.Of(sim::EventKind::Stall).empty());
  EXPECT_TRUE(B.Log.Of(sim::EventKind::MmioRead).empty());
}

// With no device, both counts are zero, the entries keep their markers, and a single stall of 1000
// is logged.
TEST_F(MacCollectionTest, NoDevicesGiveEmptyListsAndStillStall) {
  EXPECT_EQ(Collect(), EFI_SUCCESS);
  EXPECT_EQ(First[3], 0);
  EXPECT_EQ(Second[0], 0);
  EXPECT_EQ(First[4], kMarker);
  EXPECT_EQ(Second[1], kMarker);
  auto Stalls = B.Log.Of(sim::EventKind::Stall);
  ASSERT_EQ(Stalls.size(), 1u);
  EXPECT_EQ(Stalls[0].Value, 1000u);
}

// Device 1 fills the first list, and devices 2 and 4 fill the second. Device 3 has a bridge but no
// function, so it takes no entry and device 4 becomes entry 2.
TEST_F(MacCollectionTest, ListsHoldPresentDevicesInOrder) {
  const uint8_t M1[6] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01};
  const uint8_t M2[6] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x02};
  const uint8_t M4[6] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x04};
  sim::PciModel::PlaceMac(Pci.AddMemoryBar(AddController(1, 0, 0x10D38086), false), M1);
  sim::PciModel::PlaceMac(Pci.AddMemoryBar(AddController(2, 0, 0x10D38086), false), M2);
  PlaceDevice(3); // bridge without a device below it
  sim::PciModel::PlaceMac(Pci.AddMemoryBar(AddController(4, 0, 0x10D38086), false), M4);
  Collect();
  EXPECT_EQ(First[3], 1);
  EXPECT_EQ(EntryOf(First + 3, 1), (Mac{0x00, 0x1B, 0x21, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Second[0], 2);
  EXPECT_EQ(EntryOf(Second, 1), (Mac{0x00, 0x1B, 0x21, 0x00, 0x00, 0x02}));
  EXPECT_EQ(EntryOf(Second, 2), (Mac{0x00, 0x1B, 0x21, 0x00, 0x00, 0x04}));
  // The first byte of entry 3 keeps its marker, because only two entries were written.
  EXPECT_EQ(Second[13], kMarker);
  // Bytes before First + 3 lie outside the list and must stay as they were.
  EXPECT_EQ(First[0], kMarker);
  EXPECT_EQ(First[2], kMarker);
}

// One controller as device Device at function Function; Setup gives it its
// MAC; the entry must read Expected.
struct FamilyCase {
  const char *Family;
  uint32_t Identifier;
  // Device 1 lands in the first list, and any other device lands in the second.
  unsigned Device;
  unsigned Function;
  std::function<void(sim::PciModel &, sim::PciFunctionModel &)> Setup;
  Mac Expected;
};

TEST_F(MacCollectionTest, EachFamilyReadsItsOwnSource) {
  const uint8_t Mac6[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Writes single bytes of the function's configuration space from offset-value pairs.
  auto Bytes = [](sim::PciFunctionModel &F, std::vector<std::pair<unsigned, uint8_t>> List) {
    for (auto [Offset, Value] : List) {
      F.Config[Offset] = Value;
    }
  };
  const FamilyCase Cases[] = {
      {"VPD (vendor 0x15B3)", 0x101515B3, 1, 0,
       [](sim::PciModel &P, sim::PciFunctionModel &F) {
         P.AddVpd(F, 0x60, sim::BuildVpdImage({{"VA", "2"}, {"V2", "0002C9AABBCC"}}), 1);
       },
       {0x00, 0x02, 0xC9, 0xAA, 0xBB, 0xCC}},
      {"configuration bytes 1 (0x165F14E4)", 0x165F14E4, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) {
         // The MAC is stored backwards, from 0x145 down to 0x140.
         Bytes(F, {{0x145, 0xA0}, {0x144, 0xA1}, {0x143, 0xA2}, {0x142, 0xA3}, {0x141, 0xA4}, {0x140, 0xA5}});
       },
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
      {"configuration bytes 2 (0x16D814E4) as device 2", 0x16D814E4, 2, 1,
       [&](sim::PciModel &, sim::PciFunctionModel &F) {
         // Stored at 0x147..0x145 and then 0x142..0x140. As device 2 at function 1, the stored
         // last byte 0xFF is expected as 0x00, while the next case, as device 1, keeps 0xFF.
         Bytes(F, {{0x147, 0xB0}, {0x146, 0xB1}, {0x145, 0xB2}, {0x142, 0xB3}, {0x141, 0xB4}, {0x140, 0xFF}});
       },
       {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0x00}},
      {"configuration bytes 2 (0x16D814E4) as device 1", 0x16D814E4, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) {
         Bytes(F, {{0x147, 0xB0}, {0x146, 0xB1}, {0x145, 0xB2}, {0x142, 0xB3}, {0x141, 0xB4}, {0x140, 0xFF}});
       },
       {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xFF}},
      {"configuration bytes 3 (other Broadcom) at function 3", 0x16D114E4, 4, 3,
       [&](sim::PciModel &, sim::PciFunctionModel &F) {
         // At function 3, the stored last byte 0xFE is expected to read back as 0x01.
         Bytes(F, {{0x147, 0xC0}, {0x146, 0xC1}, {0x145, 0xC2}, {0x142, 0xC3}, {0x141, 0xC4}, {0x140, 0xFE}});
       },
       {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0x01}},
      {"port address registers (0x15728086), 64-bit BAR", 0x15728086, 1, 0,
       [&](sim::PciModel &P, sim::PciFunctionModel &F) {
         uint8_t *Memory = P.AddMemoryBar(F, true);
         // The MAC is split into four bytes at 0x1E2120 and two at 0x1E2140. The 0x77 bytes at
         // 0x5400 would show up if the default family's location were read instead.
         std::memcpy(Memory + 0x1E2120, Mac6, 4);
         std::memcpy(Memory + 0x1E2140, Mac6 + 4, 2);
         std::memset(Memory + 0x5400, 0x77, 6);
       },
       {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"port address registers (0x104E8086), 32-bit BAR", 0x104E8086, 1, 0,
       [&](sim::PciModel &P, sim::PciFunctionModel &F) {
         uint8_t *Memory = P.AddMemoryBar(F, false);
         std::memcpy(Memory + 0x1E2120, Mac6, 4);
         std::memcpy(Memory + 0x1E2140, Mac6 + 4, 2);
       },
       {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"default family (0x15218086)", 0x15218086, 1, 0,
       [&](sim::PciModel &P, sim::PciFunctionModel &F) {
         uint8_t *Memory = P.AddMemoryBar(F, false);
         std::memcpy(Memory + 0x5400, Mac6, 6);
         // The reverse decoy: the MAC sits at 0x5400, and 0x77 fills the port address location.
         std::memset(Memory + 0x1E2120, 0x77, 4);
       },
       {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"default family with an I/O BAR: counted, left zero", 0x15218086, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) { F.Store(0x10, 4, 0x0000E001); },
       {0, 0, 0, 0, 0, 0}},
      {"default family with an unassigned BAR: counted, left zero", 0x15218086, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) { F.Store(0x10, 4, 0); },
       {0, 0, 0, 0, 0, 0}},
      {"port address family with an all-ones BAR: counted, left zero", 0x15898086, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) { F.Store(0x10, 4, 0xFFFFFFF0); },
       {0, 0, 0, 0, 0, 0}},
      {"port address family with an all-ones 64-bit BAR: counted, left zero", 0x15728086, 1, 0,
       [&](sim::PciModel &, sim::PciFunctionModel &F) {
         F.Store(0x10, 4, 0xFFFFFFFC);
         F.Store(0x14, 4, 0xFFFFFFFF);
       },
       {0, 0, 0, 0, 0, 0}},
      {"VPD family without a VPD capability: counted, left zero", 0x101715B3, 1, 0,
       [](sim::PciModel &, sim::PciFunctionModel &) {}, {0, 0, 0, 0, 0, 0}},
  };
  // Each case builds its own board, so functions and tokens from earlier cases do not carry over.
  // The fixture's board is not used here.
  for (const FamilyCase &C : Cases) {
    sim::Board Fresh;
    sim::AttachedBoard AttachFresh(Fresh);
    sim::PciModel &P = sim::PciOf(Fresh);
    P.SetRootBusRange(0, 0, 0xFF);
    Fresh.Dxe.Install(gPcdProtocolGuid, &Fresh.Pcd.Protocol);
    sim::ResetDxeDriverState();
    // Points the global boot services at the fresh board before the collection runs.
    gBS = &Fresh.Dxe.BootServices;
    Fresh.Pcd.Preset(PcdLanPortCount, 4);
    // A bridge at 0:01.0 whose secondary and subordinate bus is 0x20, where the controller is
    // added.
    P.AddBridge(0, 1, 0, 0x20, 0x20);
    Fresh.Pcd.Preset(kLocatorTokens[C.Device], 0x08);
    sim::PciFunctionModel &F = P.AddFunction(0x20, 0, C.Function, C.Identifier, 0x020000);
    F.Config[0x04] = 0x01; // I/O space already enabled: the collection must keep it
    C.Setup(P, F);
    // SetUp's markers were already used by the previous case.
    std::memset(First, kMarker, sizeof First);
    std::memset(Second, kMarker, sizeof Second);
    EXPECT_EQ(GetOnboardMacAddresses(First, Second), EFI_SUCCESS);
    const uint8_t *List = C.Device == 1 ? First + 3 : Second;
    EXPECT_EQ(List[0], 1) << C.Family;
    EXPECT_EQ(EntryOf(List, 1), C.Expected) << C.Family;
    EXPECT_EQ(F.Config[0x04], 0x07) << C.Family << ": memory space and bus master enabled, I/O space kept";
  }
}

// Each case sets the port count and checks two things: which function's identifier each device
// reads, and which VPD port's MAC lands in its entry, judged by the MAC's last byte.
TEST_F(MacCollectionTest, PortCountPicksFunctionsAndVpdPorts) {
  // VPD controllers whose image holds a different MAC per port.
  auto Image = sim::BuildVpdImage({{"VA", "4"},
                                   {"V2", "000000000001"},
                                   {"V3", "000000000002"},
                                   {"V4", "000000000003"},
                                   {"V5", "000000000004"}});
  struct PortCase {
    uint8_t PortCount;
    unsigned Functions[5];  // per device 2-4
    uint8_t ExpectedPort[5]; // per device 1-4
  };
  const PortCase Cases[] = {
      {0, {0, 0, 0, 0, 0}, {0, 1, 2, 2, 2}},
      {1, {0, 0, 0, 0, 0}, {0, 1, 1, 2, 2}},
      {2, {0, 0, 1, 0, 1}, {0, 1, 2, 1, 2}},
      {3, {0, 0, 1, 0, 1}, {0, 1, 2, 2, 1}},
      {4, {0, 0, 1, 2, 3}, {0, 1, 2, 2, 2}},
      {255, {0, 0, 1, 2, 3}, {0, 1, 2, 2, 2}},
  };
  for (unsigned Device = 1; Device <= 4; Device++) {
    PlaceDevice(Device);
    for (unsigned Function = 0; Function < 4; Function++) {
      // Identifiers differ per function in the top byte; for example, function 2 gives 0x121515B3.
      Pci.AddVpd(Pci.AddFunction(BusOf(Device), 0, Function, 0x101515B3 + (Function << 24), 0x020000), 0x60, Image,
                 0);
    }
  }
  for (const PortCase &C : Cases) {
    // The same sixteen functions serve every case; only the count token changes.
    Token(PcdLanPortCount, C.PortCount);
    // Cleared so the MMIO reads checked below come from this collection alone.
    B.Log.Clear();
    std::memset(First, kMarker, sizeof First);
    Collect();
    EXPECT_EQ(EntryOf(First + 3, 1)[5], C.ExpectedPort[1]) << "count " << (int)C.PortCount;
    // Three devices are present, so the count stays 3 in every case.
    ASSERT_EQ(Second[0], 3);
    for (unsigned Device = 2; Device <= 4; Device++) {
      EXPECT_EQ(EntryOf(Second, Device - 1)[5], C.ExpectedPort[Device])
          << "count " << (int)C.PortCount << " device " << Device;
      // The identifier read of the device names its function.
      bool Read = false;
      for (const sim::Event &E : B.Log.Of(sim::EventKind::MmioRead)) {
        // Any read of offset 0 of the expected function is enough; reads of other functions do not
        // fail the check.
        Read = Read || E.A == Ecam(BusOf(Device), 0, C.Functions[Device], 0);
      }
      EXPECT_TRUE(Read) << "count " << (int)C.PortCount << " device " << Device;
    }
  }
}

TEST_F(MacCollectionTest, Board7TakesEveryAddressFromTheFirstDevicesVpd) {
  Token(PcdBoardId, 7);
  Token(PcdLanPortCount, 1);
  Pci.AddVpd(AddController(1, 0, 0x101515B3), 0x60,
             sim::BuildVpdImage({{"VA", "3"}, {"V2", "0000000000A1"}, {"V4", "0000000000A3"}}), 0);
  // Device 3's own VPD (port 2 by the rule) is read first, then replaced by
  // port 3 of device 1's VPD.
  Pci.AddVpd(AddController(3, 0, 0x101515B3), 0x60,
             sim::BuildVpdImage({{"VA", "4"}, {"V3", "0000000000B2"}}), 0);
  // Device 2's own VPD holds port 1; device 1's VPD has no V3: the first read stays.
  Pci.AddVpd(AddController(2, 0, 0x101515B3), 0x60, sim::BuildVpdImage({{"VA", "4"}, {"V2", "0000000000C1"}}), 0);
  Collect();
  // Device 1's entry takes V2 of its own VPD.
  EXPECT_EQ(EntryOf(First + 3, 1)[5], 0xA1);
  ASSERT_EQ(Second[0], 2);
  EXPECT_EQ(EntryOf(Second, 1)[5], 0xC1);
  EXPECT_EQ(EntryOf(Second, 2)[5], 0xA3);
}

} // namespace
