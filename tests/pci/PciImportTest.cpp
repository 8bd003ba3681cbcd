// A real machine's PCI configuration imported into a board file: the two
// captures of tests/pci/fixtures/this-machine (sysfs config files and
// `lspci -xxxx`) give the same board, the board boots, and the firmware's
// locators, identifier reads and capability walks see exactly the captured
// functions and capabilities (as pciutils' own decoding, lspci -vvv, lists
// them).
#include "sim/PciImport.h"

#include "sim/Description.h"
#include "sim/Pci.h"
#include "sim/Runner.h"

#include "arch/Seam.h"
#include "dxe/mac/Vpd.h"
#include "dxe/pci/PciLocator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::string kFixture = std::string(TEST_BOARDS_DIR) + "/../pci/fixtures/this-machine";

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

nlohmann::ordered_json Imported(sim::PciCapture Capture) { return sim::ImportedBoard(Capture, "capture")["pci"]; }

// What lspci -vvv says of each function: its identifier and the offsets of
// its capabilities, in list order.
struct Decoded {
  uint32_t Identifier = 0;
  std::vector<unsigned> Capabilities;
};

std::map<std::string, Decoded> DecodedByLspci() {
  std::map<std::string, Decoded> Out;
  std::istringstream In(ReadText(kFixture + "/lspci-vvv-nn.txt"));
  std::string Line, Current;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line[0] != '\t') {
      // "00:03.0 Ethernet controller [0200]: Red Hat, Inc. Virtio 1.0 network device [1af4:1041] (rev 01)"
      unsigned Bus = 0, Device = 0, Function = 0;
      std::sscanf(Line.c_str(), "%x:%x.%x", &Bus, &Device, &Function);
      Current = sim::PciAddressText(Bus, Device, Function);
      size_t Ids = Line.rfind('[');
      if (Line.find("(rev") != std::string::npos) {
        Ids = Line.rfind('[', Line.find("(rev"));
      }
      unsigned Vendor = 0, Id = 0;
      std::sscanf(Line.c_str() + Ids, "[%x:%x]", &Vendor, &Id);
      Out[Current].Identifier = Id << 16 | Vendor;
    } else if (Line.rfind("\tCapabilities: [", 0) == 0) {
      Out[Current].Capabilities.push_back((unsigned)std::stoul(Line.substr(16, 3), nullptr, 16));
    }
  }
  return Out;
}

TEST(PciImport, BothCapturesOfTheMachineGiveTheSameBoard) {
  nlohmann::ordered_json FromSysfs = Imported(sim::ReadSysfs(kFixture + "/sys/bus/pci/devices"));
  nlohmann::ordered_json FromLspci = Imported(sim::ReadLspci(ReadText(kFixture + "/lspci-xxxx.txt")));
  EXPECT_EQ(FromSysfs, FromLspci);
  ASSERT_EQ(FromSysfs["functions"].size(), DecodedByLspci().size());
  // The host bridge is the captured one, and says so.
  EXPECT_EQ(FromSysfs["functions"][0]["at"], "0:00.0");
  EXPECT_EQ(FromSysfs["functions"][0]["replacesHostBridge"], true);
}

TEST(PciImport, TheImportedMachineBootsAndTheFirmwareSeesItsFunctions) {
  sim::PciCapture Capture = sim::ReadLspci(ReadText(kFixture + "/lspci-xxxx.txt"));
  std::map<std::string, std::vector<uint8_t>> Captured;
  for (const sim::CapturedFunction &F : Capture.Functions) {
    Captured[sim::PciAddressText(F.Bus, F.Device, F.Function)] = F.Config;
  }
  nlohmann::ordered_json Board = sim::ImportedBoard(Capture, "capture");
  sim::BoardDescription D = sim::ParseBoardDescription("imported.json", Board.dump());

  // A whole boot on the imported board completes.
  {
    sim::Runner R(D);
    std::vector<sim::BootRecord> Boots = R.Run();
    ASSERT_EQ(Boots.size(), 1u);
    EXPECT_EQ(Boots.back().How, sim::BootRecord::End::Completed);
  }

  sim::Board B;
  sim::ApplyDescription(D, B);
  sim::AttachedBoard Attach(B);
  std::map<std::string, Decoded> Decoding = DecodedByLspci();
  for (const auto &[Address, Want] : Decoding) {
    SCOPED_TRACE(Address);
    unsigned Bus = 0, Device = 0, Function = 0;
    std::sscanf(Address.c_str(), "%x:%x.%x", &Bus, &Device, &Function);
    BusDevFn Located = ResolvePciLocator(Device << 3 | Function); // root complex 0, bus offset 0
    ASSERT_EQ(Located, (BusDevFn)(Bus << 8 | Device << 3 | Function));

    // Every captured byte reads back through the ECAM window, except BAR 0
    // of a memory BAR, which the board moved into its RAM.
    const std::vector<uint8_t> &Config = Captured.at(Address);
    EXPECT_EQ(MmioRead32(PciConfigAddress(Located, 0)), Want.Identifier);
    bool MemoryBar = (Config[0x10] & 1) == 0 && (Config[0x10] | Config[0x11] | Config[0x12] | Config[0x13]) != 0;
    size_t BarEnd = MemoryBar ? ((Config[0x10] & 6) == 4 ? 0x18 : 0x14) : 0x10;
    bool HostBridge = Address == "0:00.0"; // whose 0xC0-0xC7 the locators just wrote
    for (size_t Offset = 0; Offset < Config.size(); Offset++) {
      if ((Offset >= 0x10 && Offset < BarEnd) || (HostBridge && Offset >= 0xC0 && Offset < 0xC8)) {
        continue;
      }
      ASSERT_EQ(MmioRead8(PciConfigAddress(Located, (UINT32)Offset)), Config[Offset]) << "offset " << Offset;
    }

    // The VPD reader's capability walk visits exactly the capabilities
    // lspci decodes, in order, and finds no VPD among them.
    B.Log.Clear();
    EXPECT_EQ(FindVpdCapability(Located), 0);
    std::vector<unsigned> Walked;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::PortWrite)) {
      if (E.A == 0xCF8) {
        Walked.push_back((unsigned)(E.Value & 0xFF));
      }
    }
    std::vector<unsigned> Expected = {0x34};
    Expected.insert(Expected.end(), Want.Capabilities.begin(), Want.Capabilities.end());
    EXPECT_EQ(Walked, Expected);
  }
  // Nothing else answers: the first device number past the captured ones.
  EXPECT_EQ(MmioRead32(0xE0000000 + (6u << 15)), 0xFFFFFFFFu);
}

TEST(PciImport, NotesWhatTheBoardCannotRepresent) {
  sim::PciCapture Capture = sim::ReadSysfs(kFixture + "/sys/bus/pci/devices");
  sim::ImportedBoard(Capture, "capture");
  std::string Notes;
  for (const std::string &Note : Capture.Notes) {
    Notes += Note + "\n";
  }
  // Five virtio functions with a 64-bit BAR 0 at 0x40_0000_0000 and up.
  EXPECT_NE(Notes.find("0:03.0: BAR 0 (0x4000"), std::string::npos) << Notes;
  EXPECT_NE(Notes.find("64-bit memory) moves to board RAM"), std::string::npos) << Notes;
  EXPECT_NE(Notes.find("0:00.0: replaces the board's host bridge"), std::string::npos) << Notes;
  EXPECT_NE(Notes.find("root complex 0 spans buses 0x00-0x00"), std::string::npos) << Notes;
}

TEST(PciImport, ReadsWhatLspciPrintsAndRefusesWhatItDoesNot) {
  // A domain, a -v detail line, CR LF endings and a 64-byte capture (lspci
  // without root) are read.
  std::string Header = "0000:05:00.1 Ethernet controller: Mellanox\r\n\tSubsystem: x\r\n";
  std::string Rows;
  for (unsigned Row = 0; Row < 4; Row++) {
    char Text[80];
    std::snprintf(Text, sizeof Text, "%02x: %s\n", Row * 16,
                  Row == 0 ? "b3 15 15 10 06 00 10 00 00 00 00 02 00 00 00 00"
                           : "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    Rows += Text;
  }
  sim::PciCapture Capture = sim::ReadLspci(Header + Rows + "\n0001:00:00.0 Host bridge\n00: 86 80 00 00\n");
  ASSERT_EQ(Capture.Functions.size(), 2u);
  EXPECT_EQ(Capture.Functions[0].Config.size(), 64u);
  EXPECT_EQ(Capture.Functions[1].Domain, 1u);
  nlohmann::ordered_json Pci = Imported(Capture);
  ASSERT_EQ(Pci["functions"].size(), 1u) << "the second domain is left out";
  EXPECT_EQ(Pci["functions"][0]["id"], "0x101515B3");
  EXPECT_EQ(Pci["functions"][0]["class"], "0x020000");

  const struct {
    const char *Text;
    const char *Error;
  } kBad[] = {
      {"hello\n", "line 1: expected a function"},
      {"00: 86 80\n", "line 1: configuration bytes before any function"},
      {"00:01.0 x\n10: 00\n", "line 2: a row at offset 0x10 where the row at 0x00"},
      {"00:01.0 x\n00: 86 80 8\n", "line 2: expected"},
      {"00:01.0 x\n00: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", "line 2: expected"},
      {"00:20.0 x\n", "line 1: expected"},
      {"00:01.0 x\n00:01.0 y\n", "captured twice"},
      {"1000: 00\n", "line 1: expected"},
      {"", "the lspci output: no PCI function in it"},
      {"\n   \n", "the lspci output: no PCI function in it"},
  };
  for (const auto &Case : kBad) {
    SCOPED_TRACE(Case.Text);
    try {
      sim::ReadLspci(Case.Text);
      ADD_FAILURE() << "accepted";
    } catch (const sim::CaptureError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Case.Error), std::string::npos) << Error.what();
    }
  }
}

// A bridge's subordinate bus widens root complex 0 to cover the buses behind
// it: a bridge is a function of header type 1, with or without the
// multi-function bit (0x81, a bridge with sibling functions).
TEST(PciImport, ABridgesSubordinateBusWidensTheRootComplex) {
  const struct {
    const char *Name;
    unsigned HeaderType;
    const char *Limit;
  } Cases[] = {
      {"bridge", 0x01, "0x07"},
      {"bridge with the multi-function bit", 0x81, "0x07"},
      {"multi-function endpoint", 0x80, "0x00"},
      {"endpoint", 0x00, "0x00"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // 00:01.0, the header type at 0x0E, secondary bus 6 and subordinate bus 7
    // at 0x19 and 0x1A.
    char Text[400];
    std::snprintf(Text, sizeof Text,
                  "00:01.0 PCI bridge\n"
                  "00: 86 80 10 34 06 00 10 00 00 00 04 06 00 00 %02x 00\n"
                  "10: 00 00 00 00 00 00 00 00 00 06 07 00 00 00 00 00\n"
                  "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                  "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
                  Case.HeaderType);
    nlohmann::ordered_json Pci = Imported(sim::ReadLspci(Text));
    EXPECT_EQ(Pci["rootComplexes"][0]["limit"], std::string(Case.Limit));
  }
}

// Whatever bytes come in, the import ends in a capture or a CaptureError,
// and every board it writes is one the board format takes.
TEST(PciImport, AnyTextEndsInABoardOrAnError) {
  std::string Seed = ReadText(kFixture + "/lspci-xxxx.txt");
  uint32_t State = 12345;
  for (int Round = 0; Round < 300; Round++) {
    std::string Text = Seed.substr(0, 4000 + (size_t)Round * 37);
    for (int Flip = 0; Flip < 8; Flip++) {
      State = State * 1103515245 + 12345;
      Text[(State >> 8) % Text.size()] = " 0123456789abcdef:.\n\tx"[(State >> 20) % 22];
    }
    try {
      sim::PciCapture Capture = sim::ReadLspci(Text);
      nlohmann::ordered_json Board = sim::ImportedBoard(Capture, "fuzzed");
      sim::ParseBoardDescription("imported.json", Board.dump());
    } catch (const sim::CaptureError &) {
    }
  }
}

} // namespace
