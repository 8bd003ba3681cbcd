// The framing of the GDB remote serial protocol.
#include "emu/GdbPacket.h"

#include <cstdio>

namespace emu::gdb {

namespace {
// Hex value of a digit in either case, or -1. The checksum, FromHex and ParseNumber all use it.
int Digit(uint8_t C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";
} // namespace

// Now, Body, Sum and Raw live in the reader between calls, so a packet split across several chunks
// is put together. Each "$...#xx" gives exactly one Input.
void PacketReader::Feed(const uint8_t *Bytes, size_t Size, std::vector<Input> &Out) {
  for (size_t Index = 0; Index < Size; Index++) {
    uint8_t C = Bytes[Index];
    switch (Now) {
    case State::Idle:
      // Between packets only the acknowledgements and the interrupt mean
      // something; anything else is line noise.
      if (C == '$') {
        Now = State::Body;
        Body.clear();
        Sum = 0;
        Raw = 0;
        Overflow = false;
      } else if (C == '+') {
        Out.push_back({Input::Kind::Ack, {}});
      } else if (C == '-') {
        Out.push_back({Input::Kind::Nack, {}});
      } else if (C == 0x03) {
        Out.push_back({Input::Kind::Interrupt, {}});
      }
      break;
    case State::Body:
    case State::Escaped:
      if (C == '#') {
        // An escape with nothing after it ("}#") leaves a byte unsaid: the
        // packet is not what the peer meant.
        Dangling = Now == State::Escaped;
        Now = State::Sum1;
        break;
      }
      // The abandoned packet produces no Input at all, not even Corrupt.
      if (C == '$') {
        // A new packet before the end of this one: the peer gave up on it.
        Body.clear();
        Sum = 0;
        Raw = 0;
        Overflow = false;
        Now = State::Body;
        break;
      }
      // The checksum covers the bytes as sent, before unescaping: "}]" adds 0x7d and 0x5d.
      Sum = uint8_t(Sum + C);
      // Raw counts wire bytes, so an escaped byte counts twice against Limit. Past the limit Sum
      // still runs but Body stops growing.
      if (++Raw > Limit) {
        Overflow = true; // keep reading to the '#', but keep nothing
      }
      if (Now == State::Escaped) {
        Now = State::Body;
        if (!Overflow) {
          // The escaped byte is XORed with 0x20: ']' (0x5d) becomes '}' (0x7d).
          Body.push_back(char(C ^ 0x20));
        }
      } else if (C == '}') {
        Now = State::Escaped;
      } else if (!Overflow) {
        Body.push_back(char(C));
      }
      break;
    case State::Sum1:
      // A non-hex digit only marks the sum as bad. The state still advances, so exactly two bytes
      // after '#' are always consumed.
      GivenOk = Digit(C) >= 0;
      Given = uint8_t(GivenOk ? Digit(C) << 4 : 0);
      Now = State::Sum2;
      break;
    case State::Sum2: {
      GivenOk = GivenOk && Digit(C) >= 0;
      Given = uint8_t(Given | (Digit(C) >= 0 ? Digit(C) : 0));
      Now = State::Idle;
      // Overlong wins over a bad checksum, so Serve disconnects even if the sum is also wrong.
      if (Overflow) {
        Out.push_back({Input::Kind::Overlong, {}});
      } else if (!GivenOk || Given != Sum || Dangling) {
        Out.push_back({Input::Kind::Corrupt, {}});
      } else {
        Out.push_back({Input::Kind::Packet, std::move(Body)});
      }
      // Resets Body after the move, so the next packet starts from an empty string.
      Body.clear();
      break;
    }
    }
  }
}

// Escapes '$', '#', '}' and '*', and sums the escaped bytes: "a#" becomes "$a}\x03#e1"
// (0x61+0x7d+0x03=0xe1).
std::string Frame(std::string_view Payload) {
  std::string Out = "$";
  Out.reserve(Payload.size() + 4);
  uint8_t Sum = 0;
  auto Put = [&](char C) {
    Out.push_back(C);
    Sum = uint8_t(Sum + uint8_t(C));
  };
  for (char C : Payload) {
    if (C == '$' || C == '#' || C == '}' || C == '*') {
      Put('}');
      Put(char(C ^ 0x20));
    } else {
      Put(C);
    }
  }
  Out.push_back('#');
  Out.push_back(kDigits[Sum >> 4]);
  Out.push_back(kDigits[Sum & 15]);
  return Out;
}

// No prefix and no leading zeros: 4096 gives "1000".
std::string HexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llx", (unsigned long long)Value);
  return Text;
}

std::string HexByte(unsigned Value) {
  char Text[4];
  std::snprintf(Text, sizeof Text, "%02x", Value & 0xFF);
  return Text;
}

// Signal 5 with an empty reason gives "T05thread:1;". A reason supplies its own trailing ';'.
std::string StopText(unsigned Signal, const std::string &Reason) { return "T" + HexByte(Signal) + Reason + "thread:1;"; }

std::string ToHex(const uint8_t *Bytes, size_t Size) {
  std::string Out;
  Out.reserve(Size * 2);
  for (size_t Index = 0; Index < Size; Index++) {
    Out.push_back(kDigits[Bytes[Index] >> 4]);
    Out.push_back(kDigits[Bytes[Index] & 15]);
  }
  return Out;
}

std::string ToHex(std::string_view Text) {
  return ToHex(reinterpret_cast<const uint8_t *>(Text.data()), Text.size());
}

// Odd length fails before Out is cleared, so Out keeps its old bytes. A bad digit fails with Out
// partly filled.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Out) {
  if (Text.size() % 2 != 0) {
    return false;
  }
  Out.clear();
  Out.reserve(Text.size() / 2);
  for (size_t Index = 0; Index < Text.size(); Index += 2) {
    int High = Digit(uint8_t(Text[Index])), Low = Digit(uint8_t(Text[Index + 1]));
    if (High < 0 || Low < 0) {
      return false;
    }
    Out.push_back(uint8_t(High << 4 | Low));
  }
  return true;
}

bool ParseNumber(std::string_view Text, uint64_t &Value) {
  // At most 16 digits always fit in 64 bits. There is no sign or "0x", so "-1" fails, which is why
  // OurThread checks it literally.
  if (Text.empty() || Text.size() > 16) {
    return false;
  }
  Value = 0;
  for (char C : Text) {
    int D = Digit(uint8_t(C));
    if (D < 0) {
      return false;
    }
    Value = Value << 4 | uint64_t(D);
  }
  return true;
}

// On success Head is what came before the first Separator and Text is what follows it: "1000,4"
// gives "1000" and "4". On failure neither changes.
bool SplitAt(std::string_view &Text, char Separator, std::string_view &Head) {
  size_t At = Text.find(Separator);
  if (At == std::string_view::npos) {
    return false;
  }
  Head = Text.substr(0, At);
  Text.remove_prefix(At + 1);
  return true;
}

} // namespace emu::gdb
