// The VPD reader: the capability walk, the VPD read protocol, the keyword
// rules and the hex decode.
#include "pci/PciFixture.h"

#include "dxe/mac/Vpd.h"
#include "sim/PciDescription.h"

#include <array>
#include <optional>
#include <string>

namespace {

using Mac = std::array<uint8_t, 6>;
// Filled with 0xEE so that a read which writes no byte of the MAC can be told apart from one that
// writes zeros.
const Mac kUnchanged = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
constexpr uint16_t kDevice = 0x0700; // 7:00.0

class VpdTest : public PciFixture {
protected:
  // Bus 7, device 0, function 0, which kDevice encodes as bus << 8 | device << 3 | function.
  sim::PciFunctionModel &Function = Pci.AddFunction(7, 0, 0, 0x101315B3, 0x020000);

  // Starting from kUnchanged means any byte the reader does not write keeps 0xEE.
  Mac Read(uint16_t Port) {
    Mac Out = kUnchanged;
    ReadMacFromVpd(kDevice, Port, Out.data());
    return Out;
  }
};

struct HexCase {
  const char *Text;
  Mac Expected;
};

// Each pair is read as a high character, then a low one. A hex digit gives its nibble; any other
// character goes in raw, shifted left 4 and cut to a byte when high. For "0aFFG0 0z9", padded to
// "0aFFG0 0z900": a low 'a' (0x61) gives 0x61, a high 'G' (0x47) gives 0x70, a high ' ' gives
// 0x00, and 'z' (0x7A) before '9' gives 0xA9.
TEST(HexToMacBytes, DecodesUpperCaseHexAndUsesOtherCharactersRaw) {
  const HexCase Cases[] = {
      {"0011AABBCCDD", {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}},
      {"a0A0B1C2D3E4", {0x10, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}}, // raw 'a' (0x61) high: low nibble 1
      {"0aFFG0 0z9", {0x61, 0xFF, 0x70, 0x00, 0xA9, 0x00}},   // raw low characters are ORed in whole
  };
  for (const HexCase &C : Cases) {
    uint8_t Image[32] = {};
    std::string Text = C.Text;
    // Shorter texts are padded with '0' to the 12 characters the decode reads.
    Text.resize(12, '0');
    std::copy(Text.begin(), Text.end(), Image + 5);
    Mac Out{};
    // The last argument is the offset in Image where the 12 characters start.
    HexToMacBytes(Out.data(), Image, 5);
    EXPECT_EQ(Out, C.Expected) << C.Text;
  }
}

struct KeywordCase {
  const char *Name;
  std::vector<sim::VpdKeyword> Keywords;
  uint16_t Port;
  std::optional<Mac> Expected; // nothing: Mac left unchanged
};

// VA holds the port count, and port N's MAC is keyword V(N+1), so port 1 reads V2 and port 4 reads
// V5. A count character below '0' admits every port, and a later keyword replaces an earlier one.
TEST_F(VpdTest, KeywordRules) {
  const Mac M1 = {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
  const Mac M2 = {0x00, 0x22, 0xAA, 0xBB, 0xCC, 0xDD};
  const KeywordCase Cases[] = {
      {"count 2 serves port 1", {{"VA", "2"}, {"V2", "0011AABBCCDD"}}, 1, M1},
      {"count 2 refuses port 3", {{"VA", "2"}, {"V2", "0011AABBCCDD"}, {"V4", "0022AABBCCDD"}}, 3, {}},
      {"count 0 serves nothing", {{"VA", "0"}, {"V2", "0011AABBCCDD"}}, 1, {}},
      {"no count serves nothing", {{"V2", "0011AABBCCDD"}}, 1, {}},
      {"count below '0' serves every port", {{"VA", " "}, {"V5", "0022AABBCCDD"}}, 4, M2},
      {"wrong length is not a keyword", {{"VA", "4"}, {"V3", "0022AABBCCDD", 11}}, 2, {}},
      {"later V2 wins", {{"VA", "2"}, {"V2", "0011AABBCCDD"}, {"V2", "0022AABBCCDD"}}, 1, M2},
      {"later VA wins", {{"VA", "4"}, {"V4", "0022AABBCCDD"}, {"VA", "1"}}, 3, {}},
      {"admitted port without its keyword writes nothing", {{"VA", "4"}, {"V2", "0011AABBCCDD"}}, 2, {}},
      {"port 0 writes nothing", {{"VA", "4"}, {"V2", "0011AABBCCDD"}}, 0, {}},
      {"port 5 writes nothing", {{"VA", "9"}, {"V2", "0011AABBCCDD"}}, 5, {}},
  };
  for (const KeywordCase &C : Cases) {
    // Each case installs its own image at 0x60, with two busy polls per dword.
    Pci.AddVpd(Function, 0x60, sim::BuildVpdImage(C.Keywords), 2);
    EXPECT_EQ(Read(C.Port), C.Expected.value_or(kUnchanged)) << C.Name;
  }
}

TEST_F(VpdTest, KeywordsThatRunPastTheImageAreNotRecognised) {
  struct EndCase {
    size_t Position; // where the second "V2" starts
    bool Recognised;
  };
  // The keyword is 15 bytes long. Placed at 241 it ends on byte 255, the image's last. From 242 on
  // it would need bytes past 256, so the earlier V2 stands.
  const EndCase Cases[] = {{241, true}, {242, false}, {250, false}, {253, false}, {254, false}, {255, false}};
  for (const EndCase &C : Cases) {
    std::vector<uint8_t> Image = sim::BuildVpdImage({{"VA", "2"}, {"V2", "0011AABBCCDD"}});
    // Two literals keep \x0C from taking the following hex digits into its escape; sizeof Late - 1
    // is the 15 bytes without the terminator.
    const char Late[] = "V2\x0C" "0022AABBCCDD";
    // Bytes past the 256-byte image are dropped, leaving a keyword cut short at the end.
    for (size_t Index = 0; Index < sizeof Late - 1 && C.Position + Index < 256; Index++) {
      Image[C.Position + Index] = (uint8_t)Late[Index];
    }
    Pci.AddVpd(Function, 0x60, Image, 0);
    Mac Expected = C.Recognised ? Mac{0x00, 0x22, 0xAA, 0xBB, 0xCC, 0xDD} : Mac{0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(Read(1), Expected) << "V2 at " << C.Position;
  }
}

// Address writes of 0, 4, ..., 252 read the 256-byte image one dword at a time. With three busy
// polls, each dword costs four reads of the address register and one of the data register at 0x64.
TEST_F(VpdTest, ReadsEachDwordThroughTheAddressAndDataRegisters) {
  Pci.AddVpd(Function, 0x60, sim::BuildVpdImage({{"VA", "1"}, {"V2", "0011AABBCCDD"}}), 3);
  EXPECT_EQ(Read(1), (Mac{0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}));
  auto Writes = B.Log.Of(sim::EventKind::MmioWrite);
  ASSERT_EQ(Writes.size(), 64u);
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    EXPECT_EQ(Writes[Index].A, Ecam(7, 0, 0, 0x62));
    EXPECT_EQ(Writes[Index].Width, 2u);
    EXPECT_EQ(Writes[Index].Value, Index * 4);
  }
  size_t AddressPolls = 0, DataReads = 0;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::MmioRead)) {
    AddressPolls += E.A == Ecam(7, 0, 0, 0x62) && E.Width == 2 ? E.Count : 0;
    DataReads += E.A == Ecam(7, 0, 0, 0x64) && E.Width == 4 ? E.Count : 0;
  }
  EXPECT_EQ(AddressPolls, 64u * 4); // three busy polls, then the completed one
  EXPECT_EQ(DataReads, 64u);
}

// UINT32_MAX polls never complete. The reader gives up on the first dword after kVpdPollLimit
// polls, so one address write is all it makes and no MAC byte is written.
TEST_F(VpdTest, ReadThatNeverCompletesIsGivenUpAndWritesNothing) {
  Pci.AddVpd(Function, 0x60, sim::BuildVpdImage({{"VA", "1"}, {"V2", "0011AABBCCDD"}}), UINT32_MAX);
  EXPECT_EQ(Read(1), kUnchanged);
  size_t AddressPolls = 0;
  for (const sim::Event &E : B.Log.Of(sim::EventKind::MmioRead)) {
    AddressPolls += E.A == Ecam(7, 0, 0, 0x62) ? E.Count : 0;
  }
  EXPECT_EQ(AddressPolls, (size_t)kVpdPollLimit);
  EXPECT_EQ(B.Log.Of(sim::EventKind::MmioWrite).size(), 1u);
}

// Each CF8 write is the enable bit 0x80000000, bus 7 in bits 16-23, and the register. The walk
// visits the pointer at 0x34, the capability AddVpd places at 0x40, then VPD at 0x60, with one CFC
// read each.
TEST_F(VpdTest, CapabilityWalkUsesTheLegacyPorts) {
  Pci.AddVpd(Function, 0x60, sim::BuildVpdImage({}), 0);
  EXPECT_EQ(FindVpdCapability(kDevice), 0x60);
  std::vector<uint64_t> Expected = {0x80000000u | 0x070000u | 0x34, 0x80000000u | 0x070000u | 0x40,
                                    0x80000000u | 0x070000u | 0x60};
  EXPECT_EQ(PortWrites(0xCF8), Expected);
  EXPECT_EQ(PortReads(0xCFC), 3u);
}

struct WalkCase {
  const char *Name;
  std::vector<std::pair<unsigned, uint8_t>> Bytes; // configuration bytes to set
  uint8_t Expected;
  size_t Reads; // of port 0xCFC: the capabilities pointer, then one per entry
};

// A list of Entries capabilities of ID 0x10, four bytes apart from 0x40 (48
// of them fill the configuration header's 192 bytes up to 0xFC), the last
// one with ID LastId.
std::vector<std::pair<unsigned, uint8_t>> Chain(unsigned Entries, uint8_t LastId) {
  std::vector<std::pair<unsigned, uint8_t>> Bytes = {{0x34, 0x40}};
  for (unsigned Entry = 0; Entry < Entries; Entry++) {
    unsigned At = 0x40 + 4 * Entry;
    bool Last = Entry + 1 == Entries;
    Bytes.push_back({At, Last ? LastId : 0x10});
    // Every entry but the last points 4 bytes on; the 48th sits at 0x40 + 4 * 47 = 0xFC and ends
    // the list with 0.
    Bytes.push_back({At + 1, Last ? 0 : (uint8_t)(At + 4)});
  }
  return Bytes;
}

// A pointer below 0x40 ends the walk before an entry is read, so a header pointer costs one read
// and a header next pointer two, while a looping list stops after 48 entries, 49 reads.
TEST_F(VpdTest, CapabilityWalkEndsOnEveryList) {
  static_assert(kCapabilityWalkLimit == 48, "the rows below hold the walk at its documented bound");
  const WalkCase Cases[] = {
      {"no capabilities", {{0x34, 0x00}}, 0, 1},
      {"pointer into the header", {{0x34, 0x10}}, 0, 1},
      {"list ends without VPD", {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x00}}, 0, 2},
      {"next pointer into the header", {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x08}}, 0, 2},
      // A list that loops is given up after exactly 48 entries.
      {"list that loops", {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x50}, {0x50, 0x05}, {0x51, 0x40}}, 0, 49},
      {"list that points at itself", {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x40}}, 0, 49},
      {"VPD after two entries", {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x50}, {0x50, 0x05}, {0x51, 0x70}, {0x70, 0x03}},
       0x70, 4},
      // The walk's bound still reaches a VPD capability that is the 48th entry.
      {"VPD as the 48th entry", Chain(48, 0x03), 0xFC, 49},
      {"48 entries without VPD", Chain(48, 0x05), 0, 49},
  };
  for (const WalkCase &C : Cases) {
    // Clearing removes the previous case's bytes, the identifier included, so the identifier is
    // stored back.
    Function.Config.fill(0);
    Function.Store(0, 4, 0x101315B3);
    for (const auto &[Offset, Value] : C.Bytes) {
      Function.Config[Offset] = Value;
    }
    // Cleared so that PortReads counts only this case's walk.
    B.Log.Clear();
    EXPECT_EQ(FindVpdCapability(kDevice), C.Expected) << C.Name;
    EXPECT_EQ(PortReads(0xCFC), C.Reads) << C.Name;
    EXPECT_EQ(Read(1), kUnchanged) << C.Name;
  }
}

} // namespace
