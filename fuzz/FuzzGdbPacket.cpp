// The remote-protocol packet reader on any bytes a socket can deliver, cut in
// pieces at random places. The pieces must read the same as the whole; every
// packet read must fit the agreed size, and framing its payload again must
// read back to the same payload; the number parsers must agree with
// formatting.
#include "emu/GdbPacket.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kLimit = 64;

[[noreturn]] void Fault(const char *What) {
  std::fprintf(stderr, "packet reader: %s\n", What);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Provider(Data, Size);
  std::vector<uint8_t> Cuts = Provider.ConsumeBytes<uint8_t>(8);
  std::string Bytes = Provider.ConsumeRemainingBytesAsString();

  std::vector<emu::gdb::Input> Whole;
  emu::gdb::PacketReader(kLimit).Feed(Bytes, Whole);

  std::vector<emu::gdb::Input> Pieces;
  emu::gdb::PacketReader Reader(kLimit);
  size_t At = 0;
  for (size_t Index = 0; At < Bytes.size(); Index++) {
    size_t Piece = Cuts.empty() ? 1 : Cuts[Index % Cuts.size()] % 16 + 1;
    Piece = std::min(Piece, Bytes.size() - At);
    Reader.Feed(std::string_view(Bytes).substr(At, Piece), Pieces);
    At += Piece;
  }
  if (Pieces != Whole) {
    Fault("bytes read in pieces differ from the same bytes read at once");
  }

  for (const emu::gdb::Input &In : Whole) {
    if (In.What != emu::gdb::Input::Kind::Packet) {
      continue;
    }
    if (In.Payload.size() > kLimit) {
      Fault("a packet longer than the limit was accepted");
    }
    std::vector<emu::gdb::Input> Again;
    emu::gdb::PacketReader(2 * kLimit + 4).Feed(emu::gdb::Frame(In.Payload), Again);
    if (Again.size() != 1 || Again[0] != In) {
      Fault("a framed payload does not read back as itself");
    }
    std::vector<uint8_t> Binary;
    if (emu::gdb::FromHex(In.Payload, Binary) && emu::gdb::ToHex(Binary.data(), Binary.size()) != [&] {
          std::string Lower = In.Payload;
          for (char &C : Lower) {
            C = char(std::tolower(uint8_t(C)));
          }
          return Lower;
        }()) {
      Fault("hex bytes do not format back to their digits");
    }
    uint64_t Number = 0;
    if (emu::gdb::ParseNumber(In.Payload, Number) && In.Payload.size() > 16) {
      Fault("a number of more than 16 digits was accepted");
    }
  }
  return 0;
}
