// The remote-protocol packet reader on any bytes a socket can deliver, cut in
// pieces at random places. The pieces must read the same as the whole; every
// packet read must fit the agreed size, and framing its payload again must
// read back to the same payload; the number parsers must agree with
// formatting. Then the session: every packet read goes to the stub's command
// table, on a fake processor, stopped or after the end of the run; each is
// answered at most once, with an answer that fits the packet size, and
// nothing but the stub's own ways out (resume, going back, kill) leaves it.
#include "emu/GdbPacket.h"
#include "emu/GdbStub.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kLimit = 64;

// Registers in an array, 4 KiB of memory at 0x1000, no board.
class FakeTarget final : public emu::gdb::Target {
public:
  explicit FakeTarget(bool Wide) : Wide(Wide) {}
  bool X64() const override { return Wide; }
  void ReadRegister(size_t Number, uint8_t *Out) override {
    std::memcpy(Out, Registers[Number % 64], emu::gdb::Registers(Wide)[Number].Bits / 8);
  }
  void WriteRegister(size_t Number, const uint8_t *In) override {
    std::memcpy(Registers[Number % 64], In, emu::gdb::Registers(Wide)[Number].Bits / 8);
  }
  const uint8_t *ReadableByte(uint64_t Address) override {
    return Address >= 0x1000 && Address < 0x2000 ? &Memory[Address - 0x1000] : nullptr;
  }
  uint8_t *Writable(uint64_t Address, uint64_t Size) override {
    return Address >= 0x1000 && Size <= 0x1000 && Address - 0x1000 <= 0x1000 - Size ? &Memory[Address - 0x1000]
                                                                                      : nullptr;
  }
  sim::Board *Board() override { return nullptr; }
  emu::GuestCpu *Processor() override { return nullptr; }

private:
  bool Wide;
  uint8_t Registers[64][16] = {};
  uint8_t Memory[0x1000] = {};
};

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

  // The session on a fake processor: the first byte chooses IA-32 or x86-64,
  // and whether the run has already ended.
  bool Wide = !Cuts.empty() && (Cuts[0] & 1) != 0;
  bool Ended = !Cuts.empty() && (Cuts[0] & 2) != 0;
  FakeTarget Fake(Wide);
  std::unique_ptr<emu::GdbStub> Stub = emu::GdbStub::Unconnected(!Wide);
  for (const emu::gdb::Input &In : Whole) {
    if (In.What != emu::gdb::Input::Kind::Packet) {
      continue;
    }
    std::vector<std::string> Answers;
    try {
      Answers = Stub->Answer(Ended ? nullptr : &Fake, In.Payload);
    } catch (const std::exception &E) {
      std::fprintf(stderr, "%s\n", E.what());
      Fault("a packet made the command table throw");
    } catch (...) {
      continue; // kill, or going back: the stub's own ways out
    }
    if (Answers.size() > 1) {
      Fault("a packet was answered more than once");
    }
    if (!Answers.empty() && Answers[0].size() > emu::GdbStub::kPacketSize) {
      Fault("an answer is longer than the packet size the stub offers");
    }
  }
  return 0;
}
