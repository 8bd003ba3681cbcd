// The image runner loads what ships: a broken image is told apart from a
// sound one by the trace comparison, the DXE driver runs with its image,
// stack and pool above 4 GiB, the PEI module runs where the sample volume
// puts it in flash, and image files that cannot run are refused with the
// reason.
#include "ImageRunnerFixture.h"

#include "emu/Image.h"
#include "emu/LinkMap.h"

#include <cstdio>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}


// Writes an image to a temporary file, with a copy of the linker map of the
// image it was made from beside it, so that the trace names functions.
std::string WriteTemporary(const std::string &Name, const std::vector<uint8_t> &Bytes, const std::string &Map) {
  std::string Path = testing::TempDir() + Name;
  std::ofstream(Path, std::ios::binary).write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
  std::vector<uint8_t> MapText = ReadFile(std::string(IMAGE_DIR) + "/" + Map);
  std::ofstream(Path.substr(0, Path.rfind('.')) + ".map").write((const char *)MapText.data(), (std::streamsize)MapText.size());
  return Path;
}

uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t Value;
  std::memcpy(&Value, &B[At], 4);
  return Value;
}

// The file offset of an RVA of a PE image, from its section table.
size_t FileOffset(const std::vector<uint8_t> &Pe, uint32_t Rva) {
  size_t Coff = Get32(Pe, 0x3C) + 4;
  size_t Sections = Coff + 20 + (Pe[Coff + 16] | Pe[Coff + 17] << 8);
  for (unsigned Index = 0; Index < (unsigned)(Pe[Coff + 2] | Pe[Coff + 3] << 8); Index++) {
    size_t At = Sections + 40 * Index;
    uint32_t Start = Get32(Pe, At + 12), Size = Get32(Pe, At + 16);
    if (Rva >= Start && Rva < Start + Size) {
      return Get32(Pe, At + 20) + (Rva - Start);
    }
  }
  return 0;
}

// Turns the base relocation of the pointer at Target into a no-op, as a
// converter or linker that lost one would.
bool DropRelocation(std::vector<uint8_t> &Pe, uint32_t Target) {
  size_t Opt = Get32(Pe, 0x3C) + 24;
  uint32_t RelocRva = Get32(Pe, Opt + 112 + 8 * 5), RelocSize = Get32(Pe, Opt + 112 + 8 * 5 + 4);
  size_t Start = FileOffset(Pe, RelocRva);
  for (size_t Block = Start; Block < Start + RelocSize;) {
    uint32_t Page = Get32(Pe, Block), Size = Get32(Pe, Block + 4);
    for (size_t Entry = Block + 8; Entry < Block + Size; Entry += 2) {
      uint16_t Word = (uint16_t)(Pe[Entry] | Pe[Entry + 1] << 8);
      if (Page + (Word & 0xFFF) == Target && Word >> 12 != 0) {
        Pe[Entry + 1] &= 0x0F; // type 0: skipped
        return true;
      }
    }
    Block += Size;
  }
  return false;
}

TEST(ImageRunnerTest, ComparisonCatchesAnImageThatLostARelocation) {
  std::string Dxe = std::string(IMAGE_DIR) + "/BoardConfigDxe.efi";
  std::vector<uint8_t> Bytes = ReadFile(Dxe);
  uint64_t Hooks = 0;
  ASSERT_TRUE(emu::LinkMap::Read(std::string(IMAGE_DIR) + "/BoardConfigDxe.map").Find("mBoardHooksProtocol", Hooks));
  ASSERT_TRUE(DropRelocation(Bytes, (uint32_t)Hooks + 32)) << "slot 4 of the board hooks has a relocation";
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.DxeImage = WriteTemporary("LostRelocation.efi", Bytes, "BoardConfigDxe.map");
  emu::ImageSet Broken(Options);

  sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json");
  emutest::BootRun Host = emutest::Boot(D, nullptr);
  emutest::BootRun Image = emutest::Boot(D, &Broken);
  std::string Difference = emutest::Difference(Host, Image);
  EXPECT_NE(Difference.find("images: "), std::string::npos) << Difference;
  EXPECT_NE(Difference.find("image fault: execution of unmapped memory"), std::string::npos) << Difference;
  // The sound image passes the same comparison.
  EXPECT_EQ(emutest::Difference(Host, emutest::Boot(D, &emutest::Shipped())), "");
}

TEST(ImageRunnerTest, DxeDriverRunsAbove4GiB) {
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.Layout = emu::ImageLayout::DxeAbove4G();
  emu::ImageSet High(Options);
  sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json");
  emutest::BootRun Host = emutest::Boot(D, nullptr, true);
  emutest::BootRun Image = emutest::Boot(D, &High, true);
  EXPECT_EQ(emutest::Difference(Host, Image), "");
  unsigned DxePools = 0;
  for (const sim::Event &E : Image.Raw[0]) {
    if (E.Kind == sim::EventKind::PoolAllocated && E.Text != "PEI") {
      EXPECT_GT(E.A, 0xFFFFFFFFull) << sim::Describe(E);
      DxePools++;
    }
    if (E.Kind == sim::EventKind::ProtocolInstalled && E.Text == "BoardHooksProtocol") {
      EXPECT_GE(E.A, Options.Layout.DxeImage) << "the protocol lies in the image";
    }
  }
  EXPECT_GT(DxePools, 0u);
}

TEST(ImageRunnerTest, PeiModuleRunsRebasedAtItsAddressInTheSampleVolume) {
  std::vector<uint8_t> Volume = ReadFile(std::string(IMAGE_DIR) + "/BoardConfig.fv");
  std::vector<uint8_t> Te = ReadFile(std::string(IMAGE_DIR) + "/BoardConfigPei.te");
  ASSERT_GT(Te.size(), 64u);
  // The TE image in the volume starts with the same signature and machine
  // and is followed by the same section table as the file the build made.
  size_t At = 0;
  for (size_t Offset = 0; Offset + Te.size() <= Volume.size(); Offset++) {
    if (std::memcmp(&Volume[Offset], Te.data(), 4) == 0 && std::memcmp(&Volume[Offset + 40], &Te[40], 40) == 0) {
      At = Offset;
      break;
    }
  }
  ASSERT_NE(At, 0u) << "the volume holds the PEI module";
  std::vector<uint8_t> InFlash(Volume.begin() + (long)At, Volume.begin() + (long)(At + Te.size()));
  EXPECT_NE(InFlash, Te) << "the module in the volume is rebased";

  constexpr uint64_t kVolumeBase = 0xFFF00000; // where the sample volume sits
  emu::ImageOptions Options = emutest::BuiltImages();
  Options.PeiImage = WriteTemporary("InFlash.te", InFlash, "BoardConfigPeiPe32.map");
  Options.Layout.PeiImage = kVolumeBase + At;
  emu::ImageSet Flash(Options);
  sim::BoardDescription D = sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/default.json");
  EXPECT_EQ(emutest::Difference(emutest::Boot(D, nullptr), emutest::Boot(D, &Flash)), "");
}

struct BadImage {
  const char *Name;
  std::function<void(std::vector<uint8_t> &)> Break;
  uint16_t Machine;
  const char *Says;
};

class BadImageTest : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadImageTest, IsRefusedWithTheReason) {
  // Each case breaks the image of its machine, except the two that hand a
  // loader the other module.
  bool Swap = std::string(GetParam().Name).find("As") != std::string::npos;
  bool Dxe = (GetParam().Machine == emu::kMachineAmd64) != Swap;
  std::vector<uint8_t> Bytes = ReadFile(std::string(IMAGE_DIR) + (Dxe ? "/BoardConfigDxe.efi" : "/BoardConfigPei.te"));
  GetParam().Break(Bytes);
  try {
    emu::Image::Parse(Bytes, GetParam().Machine);
    FAIL() << "accepted";
  } catch (const emu::ImageError &Error) {
    EXPECT_NE(std::string(Error.what()).find(GetParam().Says), std::string::npos) << Error.what();
  }
}

void PutAt(std::vector<uint8_t> &B, size_t At, uint32_t Value) { std::memcpy(&B[At], &Value, 4); }
size_t OptionalHeader(const std::vector<uint8_t> &B) { return Get32(B, 0x3C) + 24; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BadImageTest,
    ::testing::Values(
        BadImage{"Empty", [](auto &B) { B.clear(); }, emu::kMachineAmd64, "the file is not a PE image"},
        BadImage{"DosHeaderOnly", [](auto &B) { B.resize(0x3C); }, emu::kMachineAmd64,
                 "file ends inside a header (offset 60)"},
        BadImage{"Text", [](auto &B) { B.assign({'{', '}', '\n', 0}); }, emu::kMachineAmd64,
                 "the file is not a PE image (no MZ header)"},
        BadImage{"PeiImageAsDxe", [](auto &B) {}, emu::kMachineAmd64,
                 "built for the wrong machine: IA-32, expected x86-64"},
        BadImage{"DxeImageAsPei", [](auto &B) {}, emu::kMachineI386,
                 "built for the wrong machine: x86-64, expected IA-32"},
        BadImage{"SectionsCutOff", [](auto &B) { B.resize(2048); }, emu::kMachineAmd64,
                 "section .text runs past the end of the file"},
        BadImage{"EntryInData", [](auto &B) { PutAt(B, OptionalHeader(B) + 16, 0x6000); }, emu::kMachineAmd64,
                 "entry point 0x6000 is not in an executable section"},
        BadImage{"HugeImageSize", [](auto &B) { PutAt(B, OptionalHeader(B) + 56, 0x7FFFFFFF); }, emu::kMachineAmd64,
                 "SizeOfImage 0x7FFFFFFF is not the size of a board module"},
        BadImage{"RelocationsOutside", [](auto &B) { PutAt(B, OptionalHeader(B) + 112 + 8 * 5, 0x7FFF0); },
                 emu::kMachineAmd64, "the base relocation directory lies outside the image"},
        BadImage{"TeStripsTooLittle", [](auto &B) { B[6] = 8, B[7] = 0; }, emu::kMachineI386,
                 "stripped size 8 is smaller than the TE header"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
