// The VPD reader on a board with a PCI model: a random configuration space
// (capability lists that loop, end early or point anywhere), a VPD capability
// of the model at a random offset with a random image and a random number of
// busy polls, and raw bytes written over all of it. The capability walk must
// end on a VPD capability (as the configuration ports show it) or on 0, the reader must write nothing but the six
// MAC bytes, and when the walk finds the model's capability and its reads
// complete, the MAC must be the one the image's keywords give.
#include "dxe/mac/Vpd.h"
#include "sim/Board.h"
#include "sim/Pci.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr unsigned kBus = 7;
constexpr BusDevFn kFunction = kBus << 8;
constexpr uint8_t kGuardByte = 0xEE;

[[noreturn]] void Fault(const char *What) {
  std::fprintf(stderr, "VPD reader: %s\n", What);
  std::abort();
}

// The MAC of Port that an image's keywords give: headers 'V', name, length
// anywhere in the image, the last one of each name counting; VA (length 1)
// holds the port count as a digit, V2-V5 (length 12) the ports' addresses in
// upper-case hex (other characters count as their raw value).
std::optional<std::array<uint8_t, 6>> ExpectedMac(const std::vector<uint8_t> &Image, uint16_t Port) {
  unsigned PortCount = 0;
  size_t MacAt[4] = {};
  for (size_t Position = 0; Position + 3 <= Image.size(); Position++) {
    if (Image[Position] != 'V') {
      continue;
    }
    uint8_t Name = Image[Position + 1], Length = Image[Position + 2];
    if (Name == 'A' && Length == 1 && Position + 4 <= Image.size()) {
      PortCount = (unsigned)Image[Position + 3] - '0';
    } else if (Name >= '2' && Name <= '5' && Length == 12 && Position + 15 <= Image.size()) {
      MacAt[Name - '2'] = Position + 3;
    }
  }
  if (Port < 1 || Port > 4 || PortCount < Port || MacAt[Port - 1] == 0) {
    return std::nullopt;
  }
  auto Nibble = [](uint8_t C) -> uint8_t {
    return C >= '0' && C <= '9' ? C - '0' : C >= 'A' && C <= 'F' ? C - 'A' + 10 : C;
  };
  std::array<uint8_t, 6> Mac;
  for (size_t Index = 0; Index < 6; Index++) {
    const uint8_t *Pair = &Image[MacAt[Port - 1] + 2 * Index];
    Mac[Index] = (uint8_t)((uint8_t)(Nibble(Pair[0]) << 4) | Nibble(Pair[1]));
  }
  return Mac;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static sim::Board *B = nullptr;
  if (B == nullptr) {
    B = new sim::Board;
    B->TraceReads = false;
  }
  sim::AttachedBoard Attach(*B);
  B->Log.Clear();
  sim::PciModel &Pci = sim::PciOf(*B);
  sim::PciFunctionModel &F = Pci.AddFunction(kBus, 0, 0, 0x101315B3, 0x020000);

  FuzzedDataProvider Input(Data, Size);
  uint16_t Port = Input.ConsumeIntegralInRange<uint16_t>(0, 5);
  uint8_t Offset = Input.ConsumeIntegralInRange<uint8_t>(0x40, 0xF8);
  // Mostly a few busy polls (each of the 64 reads of the image waits them
  // out); sometimes many, or around the reader's limit and past it.
  uint8_t PollChoice = Input.ConsumeIntegral<uint8_t>();
  uint32_t Polls = PollChoice < 200   ? PollChoice % 8
                   : PollChoice < 240 ? (PollChoice - 200u) * 100
                                      : kVpdPollLimit - 8 + (PollChoice - 240u);
  std::vector<uint8_t> Config = Input.ConsumeBytes<uint8_t>(256);
  std::vector<uint8_t> Image = Input.ConsumeBytes<uint8_t>(kVpdImageSize);
  Image.resize(kVpdImageSize, 0);
  F.Config.fill(0);
  std::copy(Config.begin(), Config.end(), F.Config.begin());
  F.VpdBusy = false;
  Pci.AddVpd(F, Offset, Image, Polls);
  // Raw bytes last, as a board file's "config" comes last.
  while (Input.remaining_bytes() >= 2) {
    uint8_t At = Input.ConsumeIntegral<uint8_t>();
    F.Config[At] = Input.ConsumeIntegral<uint8_t>();
  }

  // The walk reads through ports 0xCF8/0xCFC, which see whole dwords: an
  // unaligned pointer reads the ID of the dword it falls in.
  UINT8 Found = FindVpdCapability(kFunction);
  if (Found != 0 && (Found < 0x40 || F.Config[Found & 0xFC] != 3)) {
    Fault("the capability walk ended on something that is not a VPD capability");
  }
  uint8_t Mac[6 + 32];
  std::fill(std::begin(Mac), std::end(Mac), kGuardByte);
  ReadMacFromVpd(kFunction, Port, Mac + 16);
  for (size_t Index = 0; Index < sizeof Mac; Index++) {
    if ((Index < 16 || Index >= 22) && Mac[Index] != kGuardByte) {
      Fault("a byte outside the MAC was written");
    }
  }
  if (Found == Offset && F.VpdCapability == Offset && Polls < kVpdPollLimit - 8) {
    std::optional<std::array<uint8_t, 6>> Expected = ExpectedMac(Image, Port);
    std::array<uint8_t, 6> Unchanged;
    Unchanged.fill(kGuardByte);
    std::array<uint8_t, 6> Read;
    std::copy(Mac + 16, Mac + 22, Read.begin());
    if (Read != Expected.value_or(Unchanged)) {
      Fault("the MAC is not the one the image's keywords give");
    }
  }
  return 0;
}
