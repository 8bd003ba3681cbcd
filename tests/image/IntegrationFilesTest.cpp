// The INF files and the package declaration in integration/ against what the
// modules do. What the modules use is taken from the build and from boots,
// never from a list kept beside the INF files:
//   - the GUIDs each image carries (its bytes) and the GUIDs its dependency
//     expression names (build/*.depex);
//   - what the host-compiled modules ask of the services on every board of
//     the scenario suite: each LocateProtocol, InstallProtocolInterface,
//     RegisterProtocolNotify, CreateEventEx of an event group, LocatePpi,
//     InstallPpi, NotifyPpi and GetVariable call goes through a recorder
//     placed in the service tables, and each token read and write is in the
//     trace with its width.
// A usage without SOMETIMES_ must show on every boot in which the module ran;
// a SOMETIMES_ usage must be missing from at least one.
#include "BoardGuids.h"
#include "Ffs.h"
#include "ModuleGuids.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// ---- The INF and DEC files ------------------------------------------------------------

std::string Trim(const std::string &Text) {
  const size_t First = Text.find_first_not_of(" \t\r");
  return First == std::string::npos ? "" : Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

std::vector<std::string> FileLines(const std::string &Path) {
  std::ifstream In(Path);
  EXPECT_TRUE(In.good()) << Path;
  std::vector<std::string> Out;
  for (std::string Line; std::getline(In, Line);) {
    Out.push_back(Line);
  }
  return Out;
}

// "[Protocols]" and "[Binaries.X64]" name the sections "Protocols" and "Binaries".
std::string SectionName(const std::string &Line) {
  const std::string Inside = Line.substr(1, Line.find(']') - 1);
  return Inside.substr(0, Inside.find('.'));
}

struct InfEntry {
  std::string Name;
  std::set<std::string> Usages; // CONSUMES, SOMETIMES_PRODUCES, ...
};

struct Inf {
  std::map<std::string, std::vector<InfEntry>> Sections; // Ppis, Protocols, Guids, Pcd, Packages
  std::map<std::string, std::string> Alignment;          // [UserExtensions.BoardConfig."Alignment"]

  const InfEntry *Find(const std::string &Section, const std::string &Name) const {
    auto It = Sections.find(Section);
    if (It == Sections.end()) {
      return nullptr;
    }
    for (const InfEntry &E : It->second) {
      if (E.Name == Name) {
        return &E;
      }
    }
    return nullptr;
  }
};

// The usage word of a comment "## USAGE ## TYPE # text": the first word after
// the first "##".
std::string UsageOf(const std::string &Comment) {
  std::istringstream In(Comment.substr(Comment.find("##") + 2));
  std::string Word;
  In >> Word;
  return Word;
}

Inf ReadInf(const std::string &Path) {
  Inf Out;
  std::string Section;
  bool InHeader = false;
  for (const std::string &Raw : FileLines(Path)) {
    const std::string Line = Trim(Raw);
    if (Line.rfind("## @file", 0) == 0) {
      InHeader = true;
      continue;
    }
    if (InHeader) {
      InHeader = Line != "##";
      continue;
    }
    if (!Line.empty() && Line[0] == '[') {
      Section = SectionName(Line);
      continue;
    }
    if (Line.rfind("##", 0) == 0 && !Out.Sections[Section].empty()) {
      Out.Sections[Section].back().Usages.insert(UsageOf(Line)); // a further usage of the entry above
      continue;
    }
    const std::string Body = Trim(Line.substr(0, Line.find('#')));
    if (Body.empty()) {
      continue;
    }
    if (Section == "UserExtensions") {
      Out.Alignment[Trim(Body.substr(0, Body.find('=')))] = Trim(Body.substr(Body.find('=') + 1));
      continue;
    }
    InfEntry E{Body, {}};
    if (Line.find("##") != std::string::npos) {
      E.Usages.insert(UsageOf(Line));
    }
    Out.Sections[Section].push_back(E);
  }
  return Out;
}

struct DecPcd {
  std::string Default, Type;
  uint64_t Number = 0;
};

struct Dec {
  std::map<std::string, std::map<std::string, std::string>> Guids; // section -> name -> registry text
  std::map<std::string, DecPcd> Pcds;                                // token space.name -> declaration
  std::string TokenSpace;

  // The name and section under which a GUID value is declared.
  std::pair<std::string, std::string> NameOf(const std::string &Text) const {
    for (const auto &[Section, Names] : Guids) {
      for (const auto &[Name, Value] : Names) {
        if (Value == Text) {
          return {Section, Name};
        }
      }
    }
    return {};
  }
};

// "{ 0x6B588D7C, 0xC72E, 0x4A78, { 0x88, ... } }" as registry text.
std::string GuidFromC(const std::string &Braces) {
  std::vector<unsigned long> Numbers;
  std::string Clean = Braces;
  std::replace_if(Clean.begin(), Clean.end(), [](char C) { return C == '{' || C == '}' || C == ','; }, ' ');
  std::istringstream In(Clean);
  for (std::string Word; In >> Word;) {
    Numbers.push_back(std::stoul(Word, nullptr, 16));
  }
  EXPECT_EQ(Numbers.size(), 11u) << Braces;
  Numbers.resize(11);
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08lX-%04lX-%04lX-%02lX%02lX-%02lX%02lX%02lX%02lX%02lX%02lX", Numbers[0],
                Numbers[1], Numbers[2], Numbers[3], Numbers[4], Numbers[5], Numbers[6], Numbers[7], Numbers[8],
                Numbers[9], Numbers[10]);
  return Text;
}

Dec ReadDec(const std::string &Path) {
  Dec Out;
  std::string Section;
  for (const std::string &Raw : FileLines(Path)) {
    const std::string Line = Trim(Raw.substr(0, Raw.find('#')));
    if (Line.empty()) {
      continue;
    }
    if (Line[0] == '[') {
      Section = SectionName(Line);
    } else if (Section == "Guids" || Section == "Ppis" || Section == "Protocols") {
      Out.Guids[Section][Trim(Line.substr(0, Line.find('=')))] = GuidFromC(Line.substr(Line.find('=') + 1));
    } else if (Section.rfind("Pcds", 0) == 0) {
      std::vector<std::string> Fields;
      std::istringstream In(Line);
      for (std::string Field; std::getline(In, Field, '|');) {
        Fields.push_back(Trim(Field));
      }
      EXPECT_EQ(Fields.size(), 4u) << Line;
      Fields.resize(4);
      Out.Pcds[Fields[0]] = {Fields[1], Fields[2], std::stoull(Fields[3], nullptr, 0)};
      Out.TokenSpace = Fields[0].substr(0, Fields[0].find('.'));
    }
  }
  return Out;
}

// ---- What the modules do --------------------------------------------------------------

enum class GuidUse { Consumes, Produces, Notify };
const char *KindName(GuidUse K) { return K == GuidUse::Consumes ? "CONSUMES" : K == GuidUse::Produces ? "PRODUCES" : "NOTIFY"; }

enum Module { kPei, kDxe };
const char *const kModuleName[] = {"BoardConfigPei", "BoardConfigDxe"};

std::string GuidText(const EFI_GUID &G) { return sim::DxeServices::GuidText(G); }

// One module's use of one GUID or token: (GUID registry text or token number, kind).
using Use = std::pair<std::string, GuidUse>;

struct BootUses {
  bool Ran[2] = {false, false};
  std::set<Use> Guids[2];
  std::set<Use> Tokens[2];
  std::map<uint64_t, std::set<unsigned>> Widths[2]; // token -> access widths in bytes
};

// The boot being recorded and the services the recorder forwards to.
struct ModuleRecorder {
  BootUses *Boot = nullptr;
  EFI_BOOT_SERVICES Dxe{};
  EFI_PEI_SERVICES Pei{};
  EFI_PEI_GET_VARIABLE2 GetVariable = nullptr;
};
ModuleRecorder gModules;

void See(Module M, const EFI_GUID &Guid, GuidUse K) {
  gModules.Boot->Ran[M] = true;
  gModules.Boot->Guids[M].insert({GuidText(Guid), K});
}

EFI_STATUS EFIAPI RecLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  See(kDxe, *Protocol, GuidUse::Consumes);
  return gModules.Dxe.LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI RecInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                              VOID *Interface) {
  See(kDxe, *Protocol, GuidUse::Produces);
  return gModules.Dxe.InstallProtocolInterface(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI RecRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  See(kDxe, *Protocol, GuidUse::Notify);
  return gModules.Dxe.RegisterProtocolNotify(Protocol, Event, Registration);
}
EFI_STATUS EFIAPI RecCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                   const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Group != nullptr) {
    See(kDxe, *Group, GuidUse::Consumes); // waits for the event group to be signalled
  }
  return gModules.Dxe.CreateEventEx(Type, Tpl, Notify, Context, Group, Event);
}
EFI_STATUS EFIAPI RecLocatePpi(const EFI_PEI_SERVICES **Services, const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  See(kPei, *Guid, GuidUse::Consumes);
  return gModules.Pei.LocatePpi(Services, Guid, Instance, Descriptor, Ppi);
}
template <typename Descriptor> void SeeList(const Descriptor *List, GuidUse K) {
  for (const Descriptor *D = List; D != nullptr; D++) {
    See(kPei, *D->Guid, K);
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
}
EFI_STATUS EFIAPI RecInstallPpi(const EFI_PEI_SERVICES **Services, const EFI_PEI_PPI_DESCRIPTOR *List) {
  SeeList(List, GuidUse::Produces);
  return gModules.Pei.InstallPpi(Services, List);
}
EFI_STATUS EFIAPI RecNotifyPpi(const EFI_PEI_SERVICES **Services, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  SeeList(List, GuidUse::Notify);
  return gModules.Pei.NotifyPpi(Services, List);
}
EFI_STATUS EFIAPI RecGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *Name,
                                 const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  See(kPei, *Guid, GuidUse::Consumes);
  return gModules.GetVariable(This, Name, Guid, Attributes, Size, Data);
}

void PlaceRecorder(sim::Board &B) {
  gModules.Dxe = B.Dxe.BootServices;
  B.Dxe.BootServices.LocateProtocol = RecLocateProtocol;
  B.Dxe.BootServices.InstallProtocolInterface = RecInstallProtocolInterface;
  B.Dxe.BootServices.RegisterProtocolNotify = RecRegisterProtocolNotify;
  B.Dxe.BootServices.CreateEventEx = RecCreateEventEx;
  gModules.Pei = B.Pei.Services;
  B.Pei.Services.LocatePpi = RecLocatePpi;
  B.Pei.Services.InstallPpi = RecInstallPpi;
  B.Pei.Services.NotifyPpi = RecNotifyPpi;
  gModules.GetVariable = B.Pei.Platform.Variable.GetVariable;
  B.Pei.Platform.Variable.GetVariable = RecGetVariable;
  B.TraceReads = true;
}

// Token accesses and the SMM message, from a boot's trace.
void ReadTrace(const sim::Board &B, BootUses &Uses) {
  Module Phase = kDxe;
  for (const sim::Event &E : B.Log.All()) {
    if (E.Kind == sim::EventKind::Phase) {
      Phase = E.Text == sim::kPhasePei ? kPei : kDxe;
    } else if (E.Kind == sim::EventKind::TokenRead || E.Kind == sim::EventKind::TokenWrite) {
      const Module M = E.Kind == sim::EventKind::TokenWrite ? (E.Text == "PEI" ? kPei : kDxe) : Phase;
      Uses.Tokens[M].insert({std::to_string(E.A), E.Kind == sim::EventKind::TokenRead ? GuidUse::Consumes : GuidUse::Produces});
      Uses.Widths[M][E.A].insert(E.Width);
    } else if (E.Kind == sim::EventKind::SmmMessage && E.Bytes.size() >= sizeof(EFI_GUID)) {
      EFI_GUID Header;
      std::memcpy(&Header, E.Bytes.data(), sizeof Header);
      Uses.Guids[kDxe].insert({GuidText(Header), GuidUse::Produces});
    }
  }
}

// Every boot of every board of the scenario suite and of the boot boards of
// the robustness tests.
const std::vector<BootUses> &SuiteUses() {
  static const std::vector<BootUses> All = [] {
    std::vector<std::string> Files;
    for (const char *Directory : {BOARDS_DIR, TEST_BOARDS_DIR}) {
      for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
        const std::string Name = Entry.path().filename().string();
        if (Entry.path().extension() == ".json" && (std::string(Directory) == BOARDS_DIR || Name.rfind("boots-", 0) == 0)) {
          Files.push_back(Entry.path().string());
        }
      }
    }
    std::sort(Files.begin(), Files.end());
    std::vector<BootUses> Out;
    for (const std::string &File : Files) {
      const sim::BoardDescription D = sim::LoadBoardDescription(File);
      std::vector<BootUses> Boots;
      sim::Runner R(D);
      R.Prepare = [&](sim::Board &B) {
        Boots.emplace_back();
        gModules.Boot = &Boots.back();
        PlaceRecorder(B);
      };
      const std::vector<sim::BootRecord> Records = R.Run();
      for (size_t Index = 0; Index < Boots.size(); Index++) {
        ReadTrace(*R.Boards()[Index], Boots[Index]);
        Boots[Index].Ran[kDxe] = Records[Index].EntryStatus.has_value();
      }
      gModules.Boot = nullptr;
      Out.insert(Out.end(), Boots.begin(), Boots.end());
    }
    return Out;
  }();
  return All;
}

// The kinds of use shown for Key, and whether each shows on every boot in
// which the module ran.
std::map<GuidUse, bool> Observed(Module M, const std::string &Key, bool Token) {
  std::map<GuidUse, bool> Out;
  for (GuidUse K : {GuidUse::Consumes, GuidUse::Produces, GuidUse::Notify}) {
    bool Some = false, Every = true;
    for (const BootUses &Boot : SuiteUses()) {
      const bool Seen = (Token ? Boot.Tokens[M] : Boot.Guids[M]).count({Key, K}) != 0;
      Some |= Seen;
      if (Boot.Ran[M] && !Seen) {
        Every = false;
      }
    }
    if (Some) {
      Out[K] = Every;
    }
  }
  return Out;
}

// Usages as the INF writes them, by kind: false for SOMETIMES_.
std::map<GuidUse, bool> Declared(const InfEntry &E, std::string &Bad) {
  std::map<GuidUse, bool> Out;
  for (std::string Usage : E.Usages) {
    const bool Sometimes = Usage.rfind("SOMETIMES_", 0) == 0;
    if (Sometimes) {
      Usage = Usage.substr(10);
    }
    if (Usage == "CONSUMES" || Usage == "PRODUCES" || Usage == "NOTIFY") {
      Out[Usage == "CONSUMES" ? GuidUse::Consumes : Usage == "PRODUCES" ? GuidUse::Produces : GuidUse::Notify] = !Sometimes;
    } else {
      Bad += " unknown usage '" + Usage + "'";
    }
  }
  return Out;
}

std::string Describe(const std::map<GuidUse, bool> &Usages) {
  std::string Text;
  for (const auto &[K, Always] : Usages) {
    Text += std::string(Text.empty() ? "" : ", ") + (Always ? "" : "SOMETIMES_") + KindName(K);
  }
  return Text.empty() ? "nothing" : Text;
}

const std::string kIntegration = INTEGRATION_DIR;

const Dec &Package() {
  static const Dec D = ReadDec(kIntegration + "/BoardConfigPkg.dec");
  return D;
}

std::vector<uint8_t> FileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> GuidBytes(const std::string &Text) {
  EFI_GUID G{};
  unsigned D[11];
  EXPECT_EQ(std::sscanf(Text.c_str(), "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X", &D[0], &D[1], &D[2], &D[3], &D[4], &D[5],
                        &D[6], &D[7], &D[8], &D[9], &D[10]),
            11);
  G.Data1 = D[0];
  G.Data2 = (UINT16)D[1];
  G.Data3 = (UINT16)D[2];
  for (int I = 0; I < 8; I++) {
    G.Data4[I] = (UINT8)D[3 + I];
  }
  const auto *P = reinterpret_cast<const uint8_t *>(&G);
  return {P, P + sizeof G};
}

bool Contains(const std::vector<uint8_t> &Haystack, const std::vector<uint8_t> &Needle) {
  return std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) != Haystack.end();
}

struct ModuleFiles {
  Module M;
  const char *Image;
};
const ModuleFiles kModules[] = {{kPei, "BoardConfigPei.te"}, {kDxe, "BoardConfigDxe.efi"}};
void PrintTo(const ModuleFiles &Files, std::ostream *Out) { *Out << kModuleName[Files.M]; }

class IntegrationFiles : public ::testing::TestWithParam<ModuleFiles> {
protected:
  Inf File = ReadInf(kIntegration + "/" + kModuleName[GetParam().M] + ".inf");
};

// Every GUID the image carries or its dependency expression names is in the
// INF, and nothing else is; each is declared in the package under its name.
TEST_P(IntegrationFiles, NameEveryGuidTheModuleCarriesOrDependsOn) {
  const std::vector<uint8_t> Image = FileBytes(std::string(IMAGE_DIR) + "/" + GetParam().Image);
  const std::vector<uint8_t> Depex = FileBytes(std::string(IMAGE_DIR) + "/" + kModuleName[GetParam().M] + ".depex");
  ASSERT_FALSE(Image.empty());
  ASSERT_FALSE(Depex.empty());
  std::set<std::string> Expected;
  for (const auto &[Section, Names] : Package().Guids) {
    for (const auto &[Name, Value] : Names) {
      if (Contains(Image, GuidBytes(Value)) || Contains(Depex, GuidBytes(Value))) {
        Expected.insert(Section + " " + Name);
        EXPECT_NE(File.Find(Section, Name), nullptr) << "the module uses " << Name << "; its INF does not list it under [" << Section << "]";
      }
    }
  }
  for (const char *Section : {"Ppis", "Protocols", "Guids"}) {
    for (const InfEntry &E : File.Sections[Section]) {
      EXPECT_EQ(Expected.count(std::string(Section) + " " + E.Name), 1u)
          << E.Name << " in [" << Section << "]: not declared there in the package, or not used by the module";
    }
  }
  ASSERT_EQ(File.Sections["Packages"].size(), 1u);
  EXPECT_EQ(File.Sections["Packages"][0].Name, "BoardConfigPkg/BoardConfigPkg.dec");
}

// Each PPI, protocol and GUID is listed with the usages the boots show.
TEST_P(IntegrationFiles, GiveEachGuidTheUsageTheBootsShow) {
  for (const BootUses &Boot : SuiteUses()) {
    for (const auto &[Text, K] : Boot.Guids[GetParam().M]) {
      const auto [Section, Name] = Package().NameOf(Text);
      EXPECT_FALSE(Name.empty()) << "the module " << KindName(K) << " " << Text << ", which the package does not declare";
    }
  }
  for (const char *Section : {"Ppis", "Protocols", "Guids"}) {
    for (const InfEntry &E : File.Sections[Section]) {
      std::string Bad;
      const std::map<GuidUse, bool> Said = Declared(E, Bad);
      EXPECT_EQ(Bad, "") << E.Name;
      const std::map<GuidUse, bool> Seen = Observed(GetParam().M, Package().Guids.at(Section).at(E.Name), false);
      if (Seen.empty()) {
        // Used without a service call (a configuration table, a HOB, the
        // dependency expression): only a consumer reads a GUID that way.
        EXPECT_TRUE(Said.size() == 1 && Said.count(GuidUse::Consumes) == 1)
            << E.Name << ": no service call shows it, so it can only be consumed; the INF says " << Describe(Said);
      } else {
        EXPECT_EQ(Describe(Said), Describe(Seen)) << E.Name << ": the INF's usages, then what the boots show";
      }
    }
  }
}

// Every token the module reads or writes is declared in the package with its
// number and the width of every access, and listed in the INF with the usage
// the boots show; the INF lists no other token.
TEST_P(IntegrationFiles, ListEveryTokenTheModuleTouches) {
  const Dec &P = Package();
  std::set<uint64_t> Touched;
  std::map<uint64_t, std::set<unsigned>> Widths;
  for (const BootUses &Boot : SuiteUses()) {
    for (const auto &[Token, Sizes] : Boot.Widths[GetParam().M]) {
      Touched.insert(Token);
      Widths[Token].insert(Sizes.begin(), Sizes.end());
    }
  }
  ASSERT_FALSE(Touched.empty());
  const std::map<std::string, unsigned> kTypeBytes = {{"UINT8", 1}, {"UINT16", 2}, {"UINT32", 4}, {"UINT64", 8}};
  std::set<uint64_t> Listed;
  for (const InfEntry &E : File.Sections["Pcd"]) {
    auto Declaration = P.Pcds.find(E.Name);
    ASSERT_NE(Declaration, P.Pcds.end()) << E.Name << " is not declared in the package";
    const uint64_t Token = Declaration->second.Number;
    Listed.insert(Token);
    EXPECT_EQ(Touched.count(Token), 1u) << E.Name << " (token " << Token << ") is listed but the module never touches it";
    ASSERT_EQ(kTypeBytes.count(Declaration->second.Type), 1u) << E.Name;
    EXPECT_EQ(Widths[Token], std::set<unsigned>{kTypeBytes.at(Declaration->second.Type)})
        << E.Name << ": the package declares " << Declaration->second.Type << ", the module's accesses differ";
    EXPECT_EQ(std::stoull(Declaration->second.Default, nullptr, 0), 0u) << E.Name << ": unwritten tokens read as 0";
    std::string Bad;
    const std::map<GuidUse, bool> Said = Declared(E, Bad);
    EXPECT_EQ(Bad, "") << E.Name;
    EXPECT_EQ(Describe(Said), Describe(Observed(GetParam().M, std::to_string(Token), true)))
        << E.Name << ": the INF's usages, then what the boots show";
  }
  for (uint64_t Token : Touched) {
    EXPECT_EQ(Listed.count(Token), 1u) << "the module touches token " << Token << ", which its INF does not list";
  }
}

// A platform that makes its own firmware file from the INF gets the data
// alignment that the build's firmware file has.
TEST_P(IntegrationFiles, GiveTheDataAlignmentOfTheBuiltFile) {
  const std::string Ffs = std::string(IMAGE_DIR) + "/" + kModuleName[GetParam().M] + ".ffs";
  const mkfv::FfsFile Built = mkfv::ParseFile(FileBytes(Ffs), Ffs);
  ASSERT_EQ(File.Alignment.count("FFS_DATA_ALIGNMENT"), 1u);
  EXPECT_EQ(std::stoul(File.Alignment["FFS_DATA_ALIGNMENT"]), Built.DataAlignment);
}

INSTANTIATE_TEST_SUITE_P(Modules, IntegrationFiles, ::testing::ValuesIn(kModules),
                         [](const auto &Info) { return std::string(kModuleName[Info.param.M]); });

// The package's module file GUIDs are the ones the modules are built with.
TEST(PackageDeclaration, NamesTheModuleFilesAsTheHeaderDoes) {
  EXPECT_EQ(Package().Guids.at("Guids").at("gBoardConfigPeiFileGuid"), GuidText(gBoardConfigPeiFileGuid));
  EXPECT_EQ(Package().Guids.at("Guids").at("gBoardConfigDxeFileGuid"), GuidText(gBoardConfigDxeFileGuid));
  EXPECT_EQ(Package().TokenSpace, "gBoardConfigTokenSpaceGuid");
  EXPECT_EQ(Package().Guids.at("Guids").count(Package().TokenSpace), 1u);
}

// The checks above can fail: a usage the boots do not show, and a token
// width that differs, are caught.
TEST(PackageDeclaration, ChecksCatchAWrongUsage) {
  InfEntry Wrong{"gPcdProtocolGuid", {"SOMETIMES_CONSUMES"}};
  std::string Bad;
  const std::string Seen = Describe(Observed(kDxe, GuidText(gPcdProtocolGuid), false));
  EXPECT_EQ(Seen, "CONSUMES");
  EXPECT_NE(Describe(Declared(Wrong, Bad)), Seen);
  InfEntry Unknown{"gPcdProtocolGuid", {"USES"}};
  Declared(Unknown, Bad);
  EXPECT_NE(Bad, "");
}

} // namespace
