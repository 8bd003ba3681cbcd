// Differential fuzzing of the two ways of running the firmware: a board file
// is booted with host-compiled firmware and with the images that ship, and
// the two runs must end the same way, boot by boot, with the same reconciled
// trace (sim/Reconcile.h). Any difference stops the fuzzer with both sides
// of the first event that differs.
//
// The mutator knows the board format: it parses the input as a board file,
// changes one thing within the format's rules (a number, a device's script,
// an entry of a list, a device or platform step added or taken away, a
// section from another board) and writes it back, so that nearly every input
// is a board that boots. Inputs that are not JSON start again from the
// default board.
#include "emu/ImageFirmware.h"
#include "fuzz/FuzzData.h"
#include "sim/Reconcile.h"
#include "sim/Runner.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const emu::ImageSet &Images() {
  static const emu::ImageSet Set([] {
    emu::ImageOptions Options;
    Options.PeiImage = fuzz::DataFile(IMAGE_DIR, "images", "BoardConfigPei.te");
    Options.DxeImage = fuzz::DataFile(IMAGE_DIR, "images", "BoardConfigDxe.efi");
    return Options;
  }());
  return Set;
}

sim::ComparedRun Boot(const sim::BoardDescription &D, bool WithImages) {
  sim::Runner R(D);
  if (WithImages) {
    R.Way = [](sim::Board &B) { return Images().WayFor(B); };
  }
  sim::ComparedRun Out;
  Out.Boots = R.Run();
  for (const auto &B : R.Boards()) {
    Out.Traces.push_back(sim::ReconciledTrace(*B));
  }
  return Out;
}

// ---- The mutator ---------------------------------------------------------------

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// The boards of the scenario suite, as material for splicing.
const std::vector<json> &Seeds() {
  static const std::vector<json> All = [] {
    std::vector<json> Out;
    std::vector<std::string> Files;
    for (const auto &Entry : std::filesystem::directory_iterator(
             std::filesystem::path(fuzz::DataFile(BOARDS_DIR, "boards", "default.json")).parent_path())) {
      if (Entry.path().extension() == ".json") {
        Files.push_back(Entry.path().string());
      }
    }
    std::sort(Files.begin(), Files.end());
    for (const std::string &File : Files) {
      json J = json::parse(ReadFile(File), nullptr, false);
      if (J.is_object()) {
        J.erase("expect");
        Out.push_back(std::move(J));
      }
    }
    return Out;
  }();
  return All;
}

using Rng = std::mt19937_64;

uint64_t Pick(Rng &R, uint64_t Count) { return Count == 0 ? 0 : R() % Count; }

std::string HexText(uint64_t Value) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof Buffer, "0x%llX", (unsigned long long)Value);
  return Buffer;
}

// A number near the edges that firmware and board care about.
uint64_t InterestingNumber(Rng &R, uint64_t Old) {
  static const uint64_t Edges[] = {0,     1,      2,      3,      4,      7,     8,          0xF,    0x10,
                                   0x1F,  0x20,   0x3F,   0x40,   0x7F,   0x80,  0xFF,       0x100,  0xFFFF,
                                   65534, 65535,  1999,   2000,   4095,   4096,  0x8000,     0xA014, 0xFFFFFFFF,
                                   12,    13,     14,     7,      0x15B3, 0x8086, 0x14E4,    0x9,    0xA};
  switch (Pick(R, 4)) {
  case 0: return Edges[Pick(R, sizeof Edges / sizeof Edges[0])];
  case 1: return Old + 1;
  case 2: return Old - 1;
  default: return Old ^ (1ull << Pick(R, 32));
  }
}

// Every place in the document that holds a number (a JSON number or a
// number written as text).
void NumberPlaces(json &Node, std::vector<json *> &Out) {
  if (Node.is_number_unsigned() || Node.is_number_integer()) {
    Out.push_back(&Node);
  } else if (Node.is_string()) {
    const std::string &Text = Node.get_ref<const std::string &>();
    if (!Text.empty() && Text.size() <= 18 && std::isdigit((unsigned char)Text[0])) {
      Out.push_back(&Node);
    }
  } else if (Node.is_structured()) {
    for (auto &Child : Node) {
      NumberPlaces(Child, Out);
    }
  }
}

void Lists(json &Node, std::vector<json *> &Out) {
  if (Node.is_array() && !Node.empty()) {
    Out.push_back(&Node);
  }
  if (Node.is_structured()) {
    for (auto &Child : Node) {
      Lists(Child, Out);
    }
  }
}

json LineStatus(Rng &R) {
  switch (Pick(R, 4)) {
  case 0: return "ready";
  case 1: return "never";
  default: return json{{"afterReads", Pick(R, 2) ? Pick(R, 8) : InterestingNumber(R, 0) % 70000}};
  }
}

json PciAddress(Rng &R) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "%X:%02X.%u", (unsigned)Pick(R, 8), (unsigned)Pick(R, 32), (unsigned)Pick(R, 8));
  return Buffer;
}

json NewFunction(Rng &R) {
  static const char *const Ids[] = {"0x15218086", "0x10FB8086", "0x165F14E4", "0x16D814E4", "0x101515B3",
                                    "0x15338086", "0x12345678"};
  json F = {{"at", PciAddress(R)}, {"id", Ids[Pick(R, sizeof Ids / sizeof Ids[0])]}};
  if (Pick(R, 2)) {
    static const char *const Bars[] = {"mem32", "mem64", "io", "unassigned", "none"};
    F["bar0"] = Bars[Pick(R, 5)];
  }
  if (Pick(R, 2)) {
    F["mac"] = "A0 36 9F 00 00 " + std::string(1, "0123456789"[Pick(R, 10)]) + "1";
  }
  if (Pick(R, 3) == 0) {
    F["vpd"] = {{"polls", Pick(R, 4) == 0 ? InterestingNumber(R, 0) % 5000 : Pick(R, 6)},
                {"keywords", json::array({{{"name", "VA"}, {"data", "4"}}, {{"name", "V2"}, {"data", "0002C9A10001"}},
                                          {{"name", "V3"}, {"data", "0002C9A10002"}}})}};
  }
  return F;
}

json NewStep(Rng &R) {
  static const char *const Names[] = {"showHeapBuffers",    "installLateInitTrigger", "installSmmReadyToLock",
                                      "signalEndOfDxe",     "installPcdProtocol",     "getMacAddresses",
                                      "installSmmCommunication"};
  switch (Pick(R, 4)) {
  case 0: return json{{"action", "wait"}, {"us", Pick(R, 2000000)}};
  case 1: return json{{"action", "writeS3Table"}, {"valid", Pick(R, 2) == 0}};
  default: return Names[Pick(R, sizeof Names / sizeof Names[0])];
  }
}

void Mutate(json &Board, Rng &R) {
  switch (Pick(R, 9)) {
  case 0:
  case 1: { // a number
    std::vector<json *> Places;
    NumberPlaces(Board, Places);
    if (!Places.empty()) {
      json &Place = *Places[Pick(R, Places.size())];
      uint64_t Old = Place.is_string() ? std::strtoull(Place.get_ref<const std::string &>().c_str(), nullptr, 0)
                                       : Place.get<uint64_t>();
      uint64_t New = InterestingNumber(R, Old);
      Place = Place.is_string() ? json(HexText(New)) : json(New);
    }
    break;
  }
  case 2: { // an entry of a list: dropped, doubled or moved
    std::vector<json *> Found;
    Lists(Board, Found);
    if (!Found.empty()) {
      json &List = *Found[Pick(R, Found.size())];
      size_t At = Pick(R, List.size());
      switch (Pick(R, 3)) {
      case 0: List.erase(At); break;
      case 1: List.insert(List.begin() + (long)Pick(R, List.size() + 1), json(List[At])); break;
      default: std::swap(List[At], List[Pick(R, List.size())]); break;
      }
    }
    break;
  }
  case 3: { // a platform step
    json &Steps = Board["platform"];
    if (Steps.is_null()) {
      Steps = json::array();
    }
    Steps.insert(Steps.begin() + (long)Pick(R, Steps.size() + 1), NewStep(R));
    break;
  }
  case 4: // a PCI function
    Board["pci"]["functions"].push_back(NewFunction(R));
    break;
  case 5: { // the debug channels' scripts and settings
    json &Debug = Board["debug"];
    switch (Pick(R, 4)) {
    case 0: Debug["uart"][Pick(R, 2) ? "thre" : "temt"] = LineStatus(R); break;
    case 1: Debug["mmioUart"]["thre"] = LineStatus(R); break;
    case 2: Debug["settings"]["debugOutputEnabled"] = Pick(R, 4); break;
    default:
      Debug["settings"]["serialPortBase"] = Pick(R, 2) ? "0xFEDC9000" : "0x3F8";
      break;
    }
    break;
  }
  case 6: { // a token
    static const char *const Tokens[] = {"PcdBoardId",     "PcdLanPortCount", "PcdLanLocator1", "PcdLanLocator2",
                                         "PcdLanLocator3", "PcdLanLocator4",  "PcdStrap444",    "PcdStrap445"};
    Board["tokens"][Tokens[Pick(R, 8)]] = InterestingNumber(R, 0) % 0x10000;
    break;
  }
  case 7: { // a section of another board
    const std::vector<json> &All = Seeds();
    if (!All.empty()) {
      const json &Other = All[Pick(R, All.size())];
      if (!Other.empty()) {
        auto It = Other.begin();
        std::advance(It, (long)Pick(R, Other.size()));
        Board[It.key()] = It.value();
      }
    }
    break;
  }
  default: // a section taken away
    if (!Board.empty()) {
      auto It = Board.begin();
      std::advance(It, (long)Pick(R, Board.size()));
      Board.erase(It);
    }
    break;
  }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *Data, size_t Size, size_t MaxSize, unsigned int Seed) {
  Rng R(Seed);
  json Board = json::parse(std::string(reinterpret_cast<const char *>(Data), Size), nullptr, false);
  if (!Board.is_object()) {
    const std::vector<json> &All = Seeds();
    Board = All.empty() ? json::object() : All[Pick(R, All.size())];
  }
  Board.erase("expect");
  for (uint64_t Count = 1 + Pick(R, 3); Count > 0; Count--) {
    try {
      Mutate(Board, R);
    } catch (const json::exception &) {
      // A change that does not fit the shape found there (a section that is
      // not an object, say): the board stays as it was.
    }
  }
  if (Board.contains("maxBoots") && Board["maxBoots"].is_number_unsigned() && Board["maxBoots"].get<uint64_t>() > 8) {
    Board["maxBoots"] = 8; // the firmware resets at most three times in a row
  }
  std::string Text = Board.dump();
  if (Text.size() > MaxSize) {
    return Size;
  }
  std::memcpy(Data, Text.data(), Text.size());
  return Text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::BoardDescription D;
  try {
    D = sim::ParseBoardDescription("fuzz.json", std::string(reinterpret_cast<const char *>(Data), Size));
  } catch (const sim::DescriptionError &) {
    return 0; // refused as a board file: nothing to compare
  }
  sim::ComparedRun Host = Boot(D, false);
  sim::ComparedRun Image = Boot(D, true);
  std::string Text = sim::FirstDifference(Host, Image);
  if (!Text.empty()) {
    std::fprintf(stderr, "the images differ from the host build: %s\n", Text.c_str());
    std::abort();
  }
  return 0;
}
