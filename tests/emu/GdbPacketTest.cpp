// The remote-protocol framing: what the reader makes of the bytes a client
// sends, and what Frame makes of a reply.
#include "emu/GdbPacket.h"

#include <gtest/gtest.h>

namespace {

using emu::gdb::Input;
using Kind = Input::Kind;

// Feeds all the bytes in one call to a fresh reader that takes payloads of at most Limit bytes, 32
// by default; a packet still unfinished at the end gives no input.
std::vector<Input> Read(std::string_view Bytes, size_t Limit = 32) {
  std::vector<Input> Out;
  emu::gdb::PacketReader(Limit).Feed(Bytes, Out);
  return Out;
}

// The checksum is the sum of the payload bytes as sent, modulo 256, in two hex digits. For
// example, "}\x03" and "}]" undo to 0x03 ^ 0x20 = '#' and 0x5d ^ 0x20 = '}', but 'X' '}' 0x03 '}'
// ']' sum to 0x1b2, giving "b2".
TEST(GdbPacketTest, ReadsWhatAClientSends) {
  struct Case {
    const char *Shows;
    std::string Bytes;
    std::vector<Input> Expected;
  } Cases[] = {
      {"a packet with its checksum", "$g#67", {{Kind::Packet, "g"}}},
      {"checksum digits in upper case", "$m0,4#FD", {{Kind::Packet, "m0,4"}}},
      {"acknowledgements and the interrupt between packets", "+-\x03", {{Kind::Ack, {}}, {Kind::Nack, {}}, {Kind::Interrupt, {}}}},
      {"noise between packets is dropped", "xyz\n$g#67", {{Kind::Packet, "g"}}},
      {"a wrong checksum", "$g#68", {{Kind::Corrupt, {}}}},
      {"checksum digits that are not hex", "$g#zz", {{Kind::Corrupt, {}}}},
      {"an interrupt byte inside a packet is data", "$a\x03#64", {{Kind::Packet, "a\x03"}}},
      {"escapes are undone, the checksum counts them as sent", "$X}\x03}]#b2", {{Kind::Packet, "X#}"}}},
      {"an escape with nothing after it is refused", "$X}#d5$}#7d", {{Kind::Corrupt, {}}, {Kind::Corrupt, {}}}},
      {"a '$' restarts a packet the peer gave up on", "$abc$g#67", {{Kind::Packet, "g"}}},
      {"an overlong packet is refused whole", "$" + std::string(33, 'a') + "#00$g#67",
       {{Kind::Overlong, {}}, {Kind::Packet, "g"}}},
      {"a packet of exactly the limit is taken", "$" + std::string(32, 'a') + "#20", {{Kind::Packet, std::string(32, 'a')}}},
      {"an unfinished packet gives nothing yet", "$g#6", {}},
  };
  // With the default limit of 32, thirty-two 'a's pass and sum to 32 * 0x61 = 0xc20 ("20"), while
  // thirty-three are refused before their checksum counts.
  for (const Case &C : Cases) {
    EXPECT_EQ(Read(C.Bytes), C.Expected) << C.Shows;
  }
}

// The reader keeps its partial state between Feed calls, so cutting the bytes anywhere must give
// the same five inputs: an ack, two packets around a corrupt one (its "#00" is wrong), and an
// interrupt.
TEST(GdbPacketTest, PiecesReadLikeTheWhole) {
  std::string Bytes = "+$qSupported:swbreak+#8b$X10,2:}\x03}]#00\x03$m10,4#2e";
  std::vector<Input> Whole = Read(Bytes, 64);
  for (size_t Cut = 1; Cut < Bytes.size(); Cut++) {
    std::vector<Input> Out;
    emu::gdb::PacketReader Reader(64);
    Reader.Feed(std::string_view(Bytes).substr(0, Cut), Out);
    Reader.Feed(std::string_view(Bytes).substr(Cut), Out);
    EXPECT_EQ(Out, Whole) << "cut at " << Cut;
  }
  ASSERT_EQ(Whole.size(), 5u);
  EXPECT_EQ(Whole[1].Payload, "qSupported:swbreak+");
  EXPECT_EQ(Whole[2].What, Kind::Corrupt);
  EXPECT_EQ(Whole[3].What, Kind::Interrupt);
}

// "OK" sums to 0x4f + 0x4b = 0x9a. Every byte value is framed so that the only '#' is the one
// before the checksum, and reading it back needs a limit above 256 because the escapes lengthen
// the body.
TEST(GdbPacketTest, FrameEscapesAndReadsBack) {
  EXPECT_EQ(emu::gdb::Frame("OK"), "$OK#9a");
  EXPECT_EQ(emu::gdb::Frame(""), "$#00");
  std::string Binary;
  for (int C = 0; C < 256; C++) {
    Binary.push_back(char(C));
  }
  std::string Framed = emu::gdb::Frame(Binary);
  EXPECT_EQ(Framed.find('#'), Framed.size() - 3) << "no raw '#' inside the body";
  // A client reads "X*n" as run-length encoding: no raw '*' may reach it.
  EXPECT_EQ(Framed.find('*'), std::string::npos) << "no raw '*' in the packet";
  // 0x61 + 0x7d + 0x0a + 0x62 = 0x14a, so the checksum is "4a".
  EXPECT_EQ(emu::gdb::Frame("a*b"), "$a}\x0a" "b#4a") << "'*' goes as '}' and '*' ^ 0x20";
  EXPECT_EQ(Read(Framed, 1024), (std::vector<Input>{{Kind::Packet, Binary}}));
}

TEST(GdbPacketTest, NumbersAndHex) {
  uint64_t Value = 0;
  EXPECT_TRUE(emu::gdb::ParseNumber("FFF805fb", Value));
  EXPECT_EQ(Value, 0xFFF805FBu);
  EXPECT_TRUE(emu::gdb::ParseNumber("ffffffffffffffff", Value));
  EXPECT_EQ(Value, ~0ull);
  // The cases refused are an empty string, seventeen digits that overflow 64 bits, a non-hex
  // digit, a sign and a leading space.
  for (const char *Bad : {"", "1ffffffffffffffff", "12g", "-1", " 1"}) {
    EXPECT_FALSE(emu::gdb::ParseNumber(Bad, Value)) << Bad;
  }
  std::vector<uint8_t> Bytes;
  EXPECT_TRUE(emu::gdb::FromHex("00aBff", Bytes));
  EXPECT_EQ(Bytes, (std::vector<uint8_t>{0x00, 0xAB, 0xFF}));
  EXPECT_EQ(emu::gdb::ToHex(Bytes.data(), Bytes.size()), "00abff");
  // An odd count of digits leaves half a byte, so it is refused like non-hex text.
  EXPECT_FALSE(emu::gdb::FromHex("abc", Bytes));
  EXPECT_FALSE(emu::gdb::FromHex("zz", Bytes));
}

} // namespace
