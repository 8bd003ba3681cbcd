// The DWARF reader of the debug twins: what it finds in the real twins, and
// that damaged DWARF gives a DebugInfoError, never a crash or a hang.
#include "emu/Dwarf.h"
#include "emu/LinkMap.h"
#include "PeImage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::string Twin(const char *Image) { return emu::DebugTwinOf(std::string(IMAGE_DIR) + "/" + Image); }

// Every function the DWARF places in the image starts where the linker map
// says, and the entry functions are there with their source lines.
TEST(DebugTwinDwarf, FunctionsAgreeWithTheLinkerMap) {
  struct Case {
    const char *Image, *Map, *Entry, *File;
  } Cases[] = {{"BoardConfigDxe.efi", "BoardConfigDxe.map", "ImageEntry", "dxe/core/ImageEntry.cpp"},
               {"BoardConfigPei.te", "BoardConfigPeiPe32.map", "BoardConfigPeiEntry", "pei/PeiEntry.cpp"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Image);
    emu::DebugInfo Info = emu::DebugInfo::Read(Twin(C.Image));
    emu::LinkMap Map = emu::LinkMap::Read(std::string(IMAGE_DIR) + "/" + C.Map);
    ASSERT_FALSE(Info.Functions.empty());
    ASSERT_FALSE(Info.Rows.empty());
    uint64_t EntryRva = 0;
    ASSERT_TRUE(Map.Find(C.Entry, EntryRva));
    const emu::DebugInfo::Function *Entry = Info.FunctionAt(EntryRva);
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->Name, C.Entry);
    EXPECT_EQ(Entry->Low, EntryRva);
    EXPECT_NE(Info.Files[Entry->File].find(C.File), std::string::npos) << Info.Files[Entry->File];
    // Functions the map knows (it lacks some static ones) start at one of its symbols.
    unsigned Checked = 0;
    for (const emu::DebugInfo::Function &F : Info.Functions) {
      uint64_t Rva = 0;
      if (Map.Find(F.Name, Rva)) {
        EXPECT_FALSE(Map.NameAt(F.Low).empty()) << F.Name << " at " << std::hex << F.Low;
        Checked++;
      }
    }
    EXPECT_GT(Checked, 5u);
    // Rows lie inside functions, none of them at the dropped functions' address 0.
    for (const emu::DebugInfo::Row &R : Info.Rows) {
      ASSERT_GT(R.Address, 0u);
      ASSERT_NE(Info.FunctionAt(R.Address), nullptr) << std::hex << R.Address;
    }
  }
}

TEST(DebugTwinDwarf, DamagedTwinsAreErrorsNotCrashes) {
  std::ifstream In(Twin("BoardConfigPei.te"), std::ios::binary);
  std::vector<char> Good((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_GT(Good.size(), 4096u);
  std::string Path = ::testing::TempDir() + "/damaged-twin.pe32";
  auto ReadBack = [&](const std::vector<char> &Bytes) {
    std::ofstream(Path, std::ios::binary).write(Bytes.data(), (std::streamsize)Bytes.size());
    try {
      emu::DebugInfo::Read(Path);
    } catch (const emu::DebugInfoError &) {
    }
  };
  // Cut short at many places, and bytes of the DWARF changed (a fixed
  // sequence, so that every run tries the same damage).
  for (size_t Cut = 64; Cut < Good.size(); Cut += Good.size() / 40) {
    ReadBack(std::vector<char>(Good.begin(), Good.begin() + (long)Cut));
  }
  uint32_t Seed = 12345;
  for (int Round = 0; Round < 100; Round++) {
    std::vector<char> Bytes = Good;
    for (int Flip = 0; Flip < 4; Flip++) {
      Seed = Seed * 1103515245 + 12345;
      size_t At = 0x880 + Seed % (Bytes.size() - 0x880); // past the code: the DWARF and the string table
      Bytes[At] = (char)(Seed >> 16);
    }
    ReadBack(Bytes);
  }
  EXPECT_THROW(emu::DebugInfo::Read(::testing::TempDir() + "/no-such-twin.pe32"), emu::DebugInfoError);
}

// A line table whose rows name a file it does not list (here: its list of
// files emptied) is malformed: an error, not rows given to some other file.
TEST(DebugTwinDwarf, RowsOfAnUnlistedFileAreAnError) {
  const std::string Good = Twin("BoardConfigPei.te");
  image::PeImage P = image::ParsePe(image::ReadFile(Good), Good);
  size_t At = 0;
  for (const image::Section &S : P.Sections) {
    if (image::SectionName(P, S) == ".debug_line") {
      At = S.PointerToRawData;
    }
  }
  ASSERT_NE(At, 0u);
  // The first unit's header: length, version, header length, minimum
  // instruction length, maximum operations (version 4), default is_stmt,
  // line base, line range, opcode base, the standard opcodes' operand
  // counts, the directories; then the first file's name.
  const unsigned Version = P.Data[At + 4] | P.Data[At + 5] << 8;
  At += 4 + 2 + 4 + 1 + (Version >= 4 ? 1 : 0) + 1 + 1 + 1;
  const unsigned OpcodeBase = P.Data[At++];
  At += OpcodeBase - 1;
  while (P.Data[At] != 0) {
    while (P.Data[At++] != 0) {
    }
  }
  At++;
  ASSERT_NE(P.Data[At], 0) << "a file name";
  P.Data[At] = 0; // the list of files ends before its first entry
  std::string Path = ::testing::TempDir() + "/unlisted-file-twin.pe32";
  std::ofstream(Path, std::ios::binary).write((const char *)P.Data.data(), (std::streamsize)P.Data.size());
  try {
    emu::DebugInfo::Read(Path);
    ADD_FAILURE() << "read without an error";
  } catch (const emu::DebugInfoError &E) {
    EXPECT_NE(std::string(E.what()).find("but the table lists 0 (numbered from 1)"), std::string::npos)
        << E.what();
  }
}

} // namespace
