// mkfv's pieces: GUID text, dependency expressions, TE rebasing and the
// layout of a volume, each checked against the PI rules directly rather than
// through mkfv's own readers.
#include "Depex.h"
#include "Ffs.h"
#include "Guid.h"
#include "Volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using namespace mkfv;
using image::Bytes;

// Runs the callable and returns the message of the image::Failure it throws, or an empty string
// when it returns normally. Any other exception escapes and fails the test. The refusal checks
// read a non-empty result as "refused".
std::string FailureOf(const std::function<void()> &Run) {
  try {
    Run();
  } catch (const image::Failure &F) {
    return F.What;
  }
  return "";
}

// --- GUIDs -----------------------------------------------------------------

struct GuidCase {
  // Also becomes the test's name through the generator below. Each name must therefore be unique
  // and use only letters, digits and underscores, as gtest requires of generated names.
  const char *Name;
  const char *Text;
  const char *Expected; // registry form, or nullptr when the text is refused
};

// Cases print as their names, in test listings too.
void PrintTo(const GuidCase &C, std::ostream *Out) { *Out << C.Name; }

class GuidTextTest : public ::testing::TestWithParam<GuidCase> {};

// A refusal only needs some message. Accepted text goes back through FormatGuid, so the check also
// covers case folding and brace removal: lowercase input must come back uppercase and without
// braces.
TEST_P(GuidTextTest, ParsesOrRefuses) {
  const GuidCase &C = GetParam();
  if (C.Expected == nullptr) {
    // The parsed value is thrown away; only whether ParseGuid throws matters here.
    EXPECT_NE(FailureOf([&] { ParseGuid(C.Text); }), "");
  } else {
    EXPECT_EQ(FormatGuid(ParseGuid(C.Text)), C.Expected);
  }
}

// The last argument names each instance from its case, giving names such as
// Cases/GuidTextTest.ParsesOrRefuses/Braces.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuidTextTest,
    ::testing::Values(GuidCase{"LowerCase", "5e1483e8-b5af-4104-887f-4ca664a9a837", "5E1483E8-B5AF-4104-887F-4CA664A9A837"},
                      GuidCase{"Braces", "{EC8D8611-E755-488F-8D0A-DE506271782F}", "EC8D8611-E755-488F-8D0A-DE506271782F"},
                      // Named GUIDs against the values the PI standard and the board give them.
                      GuidCase{"PcdPpiName", "gPcdPpiGuid", "06E81C58-4AD7-44BC-8390-F10265F72480"},
                      GuidCase{"MetronomeName", "gEfiMetronomeArchProtocolGuid", "26BACCB2-6F42-11D4-BCE7-0080C73C8881"},
                      GuidCase{"Empty", "", nullptr}, GuidCase{"Short", "5E1483E8-B5AF-4104-887F-4CA664A9A83", nullptr},
                      GuidCase{"NotHex", "5E1483E8-B5AF-4104-887F-4CA664A9A83G", nullptr},
                      GuidCase{"MisplacedDash", "5E1483E8B-5AF-4104-887F-4CA664A9A837", nullptr},
                      GuidCase{"OneBrace", "{5E1483E8-B5AF-4104-887F-4CA664A9A837", nullptr},
                      GuidCase{"UnknownName", "gNoSuchGuid", nullptr}),
    [](const ::testing::TestParamInfo<GuidCase> &Info) { return Info.param.Name; });

// The first three fields (4, 2 and 2 bytes) are stored byte-reversed, and the last eight bytes are
// stored in text order. So "00112233" becomes 33 22 11 00 and "4455" becomes 55 44, while "8899"
// stays 88 99.
TEST(GuidBytes, FirstThreeFieldsAreLittleEndian) {
  Guid G = ParseGuid("00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(G.Bytes, (std::array<uint8_t, 16>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
                                               0xCC, 0xDD, 0xEE, 0xFF}));
}

// Returns the first run of non-space characters after "Key =" on the first matching line of
// INTEGRATION_DIR/Module.inf. It returns an empty string when the file cannot be opened or no line
// matches. Key is pasted into the pattern unescaped, so it must hold no regex metacharacters.
std::string InfDefine(const std::string &Module, const std::string &Key) {
  std::ifstream In(std::string(INTEGRATION_DIR) + "/" + Module + ".inf");
  std::string Line;
  std::smatch Match;
  while (std::getline(In, Line)) {
    // regex_match must cover the whole line. Leading spaces are allowed, and the trailing .* lets
    // text after the value, such as a comment, pass without becoming part of it.
    if (std::regex_match(Line, Match, std::regex("\\s*" + Key + "\\s*=\\s*(\\S+).*"))) {
      return Match[1];
    }
  }
  return "";
}

// The comparison is textual, so the .inf files must spell FILE_GUID in FormatGuid's uppercase
// registry form. A missing file yields an empty string and fails.
TEST(ModuleGuids, InfFilesNameTheModulesAsTheHeaderDoes) {
  EXPECT_EQ(InfDefine("BoardConfigPei", "FILE_GUID"), FormatGuid(ParseGuid("gBoardConfigPeiFileGuid")));
  EXPECT_EQ(InfDefine("BoardConfigDxe", "FILE_GUID"), FormatGuid(ParseGuid("gBoardConfigDxeFileGuid")));
}

// --- Dependency expressions --------------------------------------------------

// Expected code written as opcodes and GUID names: "02 gPcdPpiGuid 08".
Bytes Code(const std::string &Text) {
  // Words starting with 'g' become the 16 stored bytes of the named GUID, and any other word
  // becomes one byte read as hex. So "02 gPcdPpiGuid 08" gives 18 bytes.
  Bytes Out;
  std::istringstream In(Text);
  std::string Item;
  while (In >> Item) {
    // Hex opcodes never start with 'g', so the first letter is enough to tell the two kinds of
    // word apart.
    if (Item[0] == 'g') {
      Guid G = ParseGuid(Item);
      Out.insert(Out.end(), G.Bytes.begin(), G.Bytes.end());
    } else {
      // std::stoul throws std::invalid_argument on a non-hex word, and the cast keeps only the low
      // byte of larger values.
      Out.push_back((uint8_t)std::stoul(Item, nullptr, 16));
    }
  }
  return Out;
}

// Expected is read as code when Refused is false and as part of the error message when it is true.
struct DepexCase {
  const char *Name;
  // The phase changes which words are allowed; the table refuses BEFORE under Pei.
  DepexPhase Phase;
  const char *Text;
  const char *Expected; // code as for Code(), or the start of the error after "dependency expression: "
  bool Refused;
};

void PrintTo(const DepexCase &C, std::ostream *Out) { *Out << C.Name; }

class DepexTest : public ::testing::TestWithParam<DepexCase> {};

TEST_P(DepexTest, CompilesOrRefuses) {
  const DepexCase &C = GetParam();
  if (C.Refused) {
    std::string What = FailureOf([&] { CompileDepex(C.Text, C.Phase); });
    // A substring search, so Expected may be any part of the message. The full message is printed
    // when it is not found.
    EXPECT_NE(What.find(C.Expected), std::string::npos) << What;
  } else {
    // Compares the whole compiled byte sequence, so an extra or missing END byte fails too.
    EXPECT_EQ(CompileDepex(C.Text, C.Phase), Code(C.Expected));
  }
}

// Short names that keep each case row of the table below on one line.
constexpr DepexPhase Pei = DepexPhase::Pei;
constexpr DepexPhase Dxe = DepexPhase::Dxe;

// Read together, the expected codes give BEFORE 00, PUSH 02, AND 03, OR 04, NOT 05, TRUE 06, END
// 08 and SOR 09, with each GUID following its opcode. The refusals check the value stack: for
// example, PUSH then TRUE leaves two values at END.
INSTANTIATE_TEST_SUITE_P(
    Cases, DepexTest,
    ::testing::Values(
        DepexCase{"TwoPpis", Pei, "PUSH gPcdPpiGuid PUSH gEfiPeiReadOnlyVariable2PpiGuid AND END",
                  "02 gPcdPpiGuid 02 gEfiPeiReadOnlyVariable2PpiGuid 03 08", false},
        DepexCase{"CommentsAndLowerCase", Pei, "# the PCD PPI\npush gPcdPpiGuid # only\nend", "02 gPcdPpiGuid 08", false},
        DepexCase{"TrueEnd", Pei, "TRUE END", "06 08", false},
        DepexCase{"NotOr", Pei, "PUSH gPcdPpiGuid NOT PUSH gBoardI2cPpiGuid OR END",
                  "02 gPcdPpiGuid 05 02 gBoardI2cPpiGuid 04 08", false},
        DepexCase{"Before", Dxe, "BEFORE gBoardConfigPeiFileGuid END", "00 gBoardConfigPeiFileGuid 08", false},
        DepexCase{"Sor", Dxe, "SOR PUSH gPcdProtocolGuid END", "09 02 gPcdProtocolGuid 08", false},
        DepexCase{"Empty", Pei, "  # nothing\n", "empty", true},
        DepexCase{"AndWithOneValue", Pei, "PUSH gPcdPpiGuid AND END", "AND needs two values", true},
        DepexCase{"NotWithoutValue", Pei, "NOT END", "NOT needs a value", true},
        DepexCase{"TwoValuesLeft", Pei, "PUSH gPcdPpiGuid TRUE END", "must leave exactly one", true},
        DepexCase{"NoEnd", Pei, "TRUE", "does not end with END", true},
        DepexCase{"WordsAfterEnd", Pei, "TRUE END TRUE", "END must be the last word", true},
        DepexCase{"PushWithoutGuid", Pei, "PUSH", "PUSH needs a GUID", true},
        DepexCase{"UnknownWord", Pei, "TRUE TRUE XOR END", "unknown word 'XOR'", true},
        DepexCase{"UnknownGuid", Pei, "PUSH gNoSuchGuid END", "'gNoSuchGuid' is neither a GUID", true},
        DepexCase{"BeforeInPei", Pei, "BEFORE gBoardConfigDxeFileGuid END", "BEFORE is for DXE drivers", true},
        DepexCase{"BeforeNotAlone", Dxe, "TRUE BEFORE gBoardConfigPeiFileGuid END", "must be the whole expression", true},
        DepexCase{"SorNotFirst", Dxe, "TRUE SOR END", "SOR must be the first word", true},
        DepexCase{"SorAlone", Dxe, "SOR END", "must leave exactly one", true}),
    [](const ::testing::TestParamInfo<DepexCase> &Info) { return Info.param.Name; });

// --- TE rebasing ---------------------------------------------------------------

// A TE image of one section at RVA 0x200 (StrippedSize 0x100, so RVA r lies at
// file offset r - 0x100 + 40) holding a 32-bit address at 0x210, a 64-bit one
// at 0x218, and one relocation block at 0x240 that names them.
struct TeFixture {
  static constexpr uint32_t kStripped = 0x100;
  // Sized to end at RVA 0x260, that is 0x260 - 0x100 + 40 = 0x188 bytes, all zero until the
  // constructor fills them in.
  Bytes Te = Bytes(0x260 - kStripped + 40, 0);

  // For example, At(0x210) = 0x210 - 0x100 + 40 = 0x138, and At(0x240) = 0x168.
  static size_t At(uint32_t Rva) { return Rva - kStripped + 40; }

  // Fills the 40-byte TE header: signature, machine, one section, stripped size, image base at 16,
  // and relocation directory RVA and size at 24 and 28. It then writes the one section header from
  // offset 40, the two addresses and the relocation block.
  TeFixture(uint16_t Machine, uint64_t ImageBase, std::vector<uint16_t> Entries) {
    image::Write16(Te, 0, image::kTeSignature);
    image::Write16(Te, 2, Machine);
    Te[4] = 1;
    image::Write16(Te, 6, kStripped);
    image::Write64(Te, 16, ImageBase);
    image::Write32(Te, 24, 0x240);
    // Size of the one block: 8 header bytes plus 2 per entry, e.g. 14 for three entries. The block
    // header at 0x244 repeats this size, so the table holds exactly that block.
    image::Write32(Te, 28, (uint32_t)(8 + 2 * Entries.size()));
    // Copies only five bytes; the rest of the 8-byte name stays zero from the buffer's fill.
    std::memcpy(&Te[40], ".text", 5);
    image::Write32(Te, 48, 0x60);  // VirtualSize
    image::Write32(Te, 52, 0x200); // VirtualAddress
    image::Write32(Te, 56, 0x60);  // SizeOfRawData
    image::Write32(Te, 60, 0x200); // PointerToRawData
    // Values the fix-ups adjust; the expected results below are these values plus the change of
    // base.
    image::Write32(Te, At(0x210), 0x1234);
    image::Write64(Te, At(0x218), 0x100000000ull);
    // Block header: page RVA 0x200, to which each entry's low 12 bits are added.
    image::Write32(Te, At(0x240), 0x200);
    image::Write32(Te, At(0x244), (uint32_t)(8 + 2 * Entries.size()));
    for (size_t Index = 0; Index < Entries.size(); Index++) {
      // Entries follow the 8-byte block header.
      image::Write16(Te, At(0x248) + 2 * Index, Entries[Index]);
    }
  }
};

constexpr uint16_t kIa32 = 0x14C;
constexpr uint16_t kX64 = 0x8664;
// An entry keeps its type in the top 4 bits and its offset within the page in the low 12. So 3 <<
// 12 | 0x10 is 0x3010: type 3 at 0x200 + 0x10 = RVA 0x210. Likewise kDir64At218 is 0xA018: type 10
// at RVA 0x218.
constexpr uint16_t kHighLow210 = 3 << 12 | 0x10;
constexpr uint16_t kDir64At218 = 10 << 12 | 0x18;
// Type 0, offset 0: the first test expects it to change no byte, not even at RVA 0x200.
constexpr uint16_t kPadding = 0;

// Moving the base from 0x1000 to 0x5000 is a change of 0x4000. So 0x1234 becomes 0x5234,
// 0x100000000 becomes 0x100004000, and the header's image base at 16 reads 0x5000.
TEST(RebaseTe, AppliesEachFixupForTheNewBaseAndChangesNothingElse) {
  TeFixture F(kX64, 0x1000, {kHighLow210, kDir64At218, kPadding});
  Bytes Before = F.Te;
  RebaseTe(F.Te, 0x5000, "fixture");
  EXPECT_EQ(image::Read32(F.Te, TeFixture::At(0x210)), 0x5234u);
  EXPECT_EQ(image::Read64(F.Te, TeFixture::At(0x218)), 0x100004000ull);
  EXPECT_EQ(image::Read64(F.Te, 16), 0x5000u);
  for (size_t I = 0; I < F.Te.size(); I++) {
    // The three ranges allowed to change: the 8-byte image base, the 4-byte value at RVA 0x210 and
    // the 8-byte value at RVA 0x218. Every other byte, including the padding entry's target, must
    // match the copy.
    bool Fixed = (I >= 16 && I < 24) || (I >= TeFixture::At(0x210) && I < TeFixture::At(0x210) + 4) ||
                 (I >= TeFixture::At(0x218) && I < TeFixture::At(0x218) + 8);
    if (!Fixed) {
      // ASSERT stops at the first difference rather than reporting every later byte.
      ASSERT_EQ(F.Te[I], Before[I]) << "byte " << I;
    }
  }
}

// The change is -0x100000 taken modulo 2^32, so 0x1234 becomes 0xFFF01234.
TEST(RebaseTe, MovingDownWrapsLikeTheLoaderDoes) {
  TeFixture F(kIa32, 0xFFF00000, {kHighLow210});
  RebaseTe(F.Te, 0xFFE00000, "fixture");
  EXPECT_EQ(image::Read32(F.Te, TeFixture::At(0x210)), (uint32_t)(0x1234 - 0x100000));
}

// Spoil edits the fixture after construction to break one thing the constructor set up.
struct RebaseRefusal {
  const char *Name;
  uint16_t Machine;
  std::vector<uint16_t> Entries;
  void (*Spoil)(Bytes &Te); // may be null
  uint64_t NewBase;
  const char *Error;
};

void PrintTo(const RebaseRefusal &C, std::ostream *Out) { *Out << C.Name; }

class RebaseRefusalTest : public ::testing::TestWithParam<RebaseRefusal> {};

TEST_P(RebaseRefusalTest, RefusesWithAClearError) {
  const RebaseRefusal &C = GetParam();
  // Every refusal case starts from image base 0.
  TeFixture F(C.Machine, 0, C.Entries);
  if (C.Spoil != nullptr) {
    C.Spoil(F.Te);
  }
  std::string What = FailureOf([&] { RebaseTe(F.Te, C.NewBase, "fixture"); });
  EXPECT_NE(What.find(C.Error), std::string::npos) << What;
}

// FixupPastTheImage's offset 0xFFF gives RVA 0x11FF, file offset 0x1127, far beyond the 0x188-byte
// image. BlockRunsPastTheTable claims 0x40 bytes in a 10-byte directory. RelocationsStripped
// zeroes both directory fields with one 64-bit write.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebaseRefusalTest,
    ::testing::Values(
        RebaseRefusal{"Ia32AboveFourGiB", kIa32, {kHighLow210}, nullptr, 0x100000000ull, "above 4 GiB"},
        RebaseRefusal{"UnknownType", kX64, {1 << 12 | 0x10}, nullptr, 0x1000, "relocation type 1"},
        RebaseRefusal{"FixupPastTheImage", kX64, {3 << 12 | 0xFFF}, nullptr, 0x1000, "lies outside the image's file data"},
        // Page 0 puts the fix-up at RVA 0x10, among the headers the TE header replaced.
        RebaseRefusal{"FixupInTheStrippedHeaders", kX64, {kHighLow210},
                      [](Bytes &Te) { image::Write32(Te, TeFixture::At(0x240), 0); }, 0x1000,
                      "lies outside the image's file data"},
        RebaseRefusal{"BlockRunsPastTheTable", kX64, {kHighLow210},
                      [](Bytes &Te) { image::Write32(Te, TeFixture::At(0x244), 0x40); }, 0x1000, "bad size"},
        RebaseRefusal{"RelocationsStripped", kX64, {kHighLow210},
                      [](Bytes &Te) { image::Write64(Te, 24, 0); }, 0x1000, "has no relocations"}),
    [](const ::testing::TestParamInfo<RebaseRefusal> &Info) { return Info.param.Name; });

// --- Volume layout ---------------------------------------------------------------

// A sealed raw file of DataSize bytes whose data must start on a multiple of
// Alignment (one of the values the attribute can give).
FfsFile RawFile(uint8_t Id, size_t DataSize, uint8_t AlignmentBits) {
  // Every byte starts as Id, so each file's data are DataSize bytes of Id, different from the
  // other files. The header fields are overwritten afterwards.
  Bytes File(kFileHeaderSize + DataSize, Id);
  File[18] = 0x01; // EFI_FV_FILETYPE_RAW
  // The alignment choice goes into bits 3 to 5 of the attribute byte. The files below use 0, 1, 5
  // and 2, expected as 8, 16, 4096 and 128 bytes.
  File[19] = (uint8_t)(AlignmentBits << 3 | 0x40);
  // The size is stored little-endian in three bytes, header included; 48 data bytes give
  // kFileHeaderSize + 48.
  File[20] = (uint8_t)File.size();
  File[21] = (uint8_t)(File.size() >> 8);
  File[22] = (uint8_t)(File.size() >> 16);
  // Runs after every header field is set, as the last change before ParseFile reads the bytes back
  // under the name "raw".
  SealFile(File);
  return ParseFile(File, "raw");
}

// 8-bit sum that wraps, over bytes From up to but not including To.
uint8_t Sum8(const Bytes &B, size_t From, size_t To) {
  uint8_t Sum = 0;
  for (size_t I = From; I < To; I++) {
    Sum = (uint8_t)(Sum + B[I]);
  }
  return Sum;
}

TEST(Volume, FilesArePlacedOnTheirAlignmentBehindValidPadFiles) {
  const uint64_t Base = 0xFFF00000;
  // 48 data bytes leave the second file's data 8 bytes short of a 16-byte
  // boundary: too close for a pad file, so the pad must reach the next one.
  std::vector<FfsFile> Files = {RawFile(1, 48, 0), RawFile(2, 100, 1), RawFile(3, 10, 5), RawFile(4, 3, 2)};
  // Expected data alignment for each entry of Files, in the same order.
  const uint32_t Alignments[] = {8, 16, 4096, 128};
  std::vector<std::pair<std::string, FfsFile>> Input;
  for (const FfsFile &F : Files) {
    Input.emplace_back("raw", F);
  }
  std::vector<PlacedFile> Placed;
  // 0x4000 bytes at Base, in 0x1000-byte blocks, as the block map read at 56 and 60 shows. Placed
  // receives one entry per input file, in input order.
  Bytes V = BuildVolume({Base, 0x4000, 0x1000}, Input, Placed);

  ASSERT_EQ(V.size(), 0x4000u);
  // The 16-bit sum of every header word must wrap to zero.
  uint16_t Sum = 0;
  for (size_t At = 0; At < kVolumeHeaderSize; At += 2) {
    Sum = (uint16_t)(Sum + image::Read16(V, At));
  }
  EXPECT_EQ(Sum, 0) << "header checksum";
  EXPECT_EQ(image::Read32(V, 40), 0x4856465Fu);
  EXPECT_EQ(image::Read64(V, 32), 0x4000u);
  // Bits 16 to 20 of the attributes hold the power of two: 4096 is 2^12.
  EXPECT_EQ((image::Read32(V, 44) >> 16) & 0x1F, 12u) << "the volume asks for the largest file alignment, 4 KiB";
  EXPECT_EQ(image::Read32(V, 56), 4u);
  EXPECT_EQ(image::Read32(V, 60), 0x1000u);

  // Walk the files as a reader does: each on 8 bytes after the last, until
  // the erased free space.
  size_t At = kVolumeHeaderSize, Next = 0;
  std::vector<size_t> PadSizes;
  // Stops at the end of the volume or at a header made only of 0xFF bytes, which is where free
  // space begins.
  while (At + kFileHeaderSize <= V.size() && !std::all_of(&V[At], &V[At] + kFileHeaderSize, [](uint8_t B) { return B == 0xFF; })) {
    // 24-bit little-endian size, header included.
    const size_t Size = V[At + 20] | V[At + 21] << 8 | V[At + 22] << 16;
    Bytes Header(&V[At], &V[At] + kFileHeaderSize);
    // The bytes at 17 and 23 are zeroed on a copy before summing, so the check does not depend on
    // their stored values.
    Header[17] = Header[23] = 0;
    EXPECT_EQ(Sum8(Header, 0, kFileHeaderSize), 0) << "header checksum of the file at " << At;
    EXPECT_EQ(V[At + 23], 0xF8) << "state of the file at " << At;
    if (V[At + 18] == kFileTypePad) {
      PadSizes.push_back(Size);
      EXPECT_EQ(V[At + 17], 0xAA);
      EXPECT_TRUE(std::all_of(&V[At + kFileHeaderSize], &V[At + Size], [](uint8_t B) { return B == 0xFF; }));
    } else {
      ASSERT_LT(Next, Files.size());
      // Placed addresses are those of the file headers, not of the data.
      EXPECT_EQ(Placed[Next].Address, Base + At);
      // For file 3, for example, Base + At + kFileHeaderSize must be a multiple of 4096.
      EXPECT_EQ((Base + At + kFileHeaderSize) % Alignments[Next], 0u) << "data of file " << Next + 1;
      // Data holds the whole file, header included, so the comparison starts at At.
      EXPECT_TRUE(std::equal(Files[Next].Data.begin(), Files[Next].Data.end(), &V[At])) << "file " << Next + 1;
      Next++;
    }
    // Rounds up to the next multiple of 8: a file ending at 0xA5 puts the next one at 0xA8.
    At = (At + Size + 7) & ~(size_t)7;
  }
  EXPECT_EQ(Next, Files.size());
  ASSERT_EQ(PadSizes.size(), 3u);
  EXPECT_EQ(PadSizes[0], 24u) << "the pad before the 16-byte file is a bare header";
  // At is now the 8-byte boundary after the last file, and every byte from there to the end must
  // be erased.
  EXPECT_TRUE(std::all_of(V.begin() + (long)At, V.end(), [](uint8_t B) { return B == 0xFF; })) << "free space";
}

// The boot flash ends at 4 GiB, and the volume that holds the PEI module
// (IA-32, 32-bit addresses) lies at its top: a volume that ends exactly at
// 4 GiB is taken, with the module rebased below it; from one block higher,
// it is refused.
TEST(Volume, AVolumeWithThePeiModuleMayEndExactlyAt4GiB) {
  std::vector<std::pair<std::string, FfsFile>> Files;
  // Reads the two prebuilt files from IMAGE_DIR; each path also labels its file in errors.
  for (const char *Name : {"BoardConfigPei.ffs", "BoardConfigDxe.ffs"}) {
    const std::string Path = std::string(IMAGE_DIR) + "/" + Name;
    Files.emplace_back(Path, ParseFile(image::ReadFile(Path), Path));
  }
  std::vector<PlacedFile> Placed;
  // Base 0xFFFF0000 plus 0x10000 bytes ends exactly at 0x100000000.
  Bytes V = BuildVolume({0xFFFF0000, 0x10000, 0x1000}, Files, Placed);
  EXPECT_EQ(V.size(), 0x10000u);
  ASSERT_EQ(Placed.size(), 2u);
  // The first input holds the PEI module, which was rebased to where it landed in the volume.
  EXPECT_TRUE(Placed[0].Rebased);
  // The entry point must fall inside the volume and below 4 GiB.
  EXPECT_GT(Placed[0].Entry, 0xFFFF0000u);
  EXPECT_LT(Placed[0].Entry, 0x100000000u);
  // One 0x1000 block higher, the volume would end at 0x100001000. The same Placed vector is passed
  // again.
  EXPECT_NE(FailureOf([&] { BuildVolume({0xFFFF1000, 0x10000, 0x1000}, Files, Placed); }).find("above 4 GiB"),
            std::string::npos);
}

} // namespace
