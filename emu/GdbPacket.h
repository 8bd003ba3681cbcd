// The framing of the GDB remote serial protocol, apart from any socket or
// target: "$payload#checksum" packets, the acknowledgements '+' and '-', the
// interrupt byte 0x03 a client sends while the target runs, and the '}'
// escapes of binary data. The reader takes any bytes a peer can send, in
// pieces of any size, and never holds more than one packet of the agreed
// size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// One thing the client said.
struct Input {
  enum class Kind {
    Packet,    // a whole packet with a good checksum; Payload is unescaped
    Interrupt, // 0x03 outside a packet: stop the running target
    Ack,       // '+'
    Nack,      // '-': send the last packet again
    Corrupt,   // a packet whose checksum is wrong or unreadable, or whose body ends in an escape: answer '-'
    Overlong,  // a packet longer than the agreed size: the peer is not following the protocol
  } What = Kind::Packet;
  std::string Payload;

  bool operator==(const Input &Other) const = default;
};

class PacketReader {
public:
  // MaxPayload: the largest packet body accepted (the PacketSize the stub
  // advertises), counted before unescaping.
  explicit PacketReader(size_t MaxPayload) : Limit(MaxPayload) {}

  // Takes bytes as the peer sent them; appends what they complete to Out.
  void Feed(const uint8_t *Bytes, size_t Size, std::vector<Input> &Out);
  void Feed(std::string_view Bytes, std::vector<Input> &Out) {
    Feed(reinterpret_cast<const uint8_t *>(Bytes.data()), Bytes.size(), Out);
  }

private:
  enum class State { Idle, Body, Escaped, Sum1, Sum2 };
  size_t Limit;
  State Now = State::Idle;
  std::string Body;
  uint8_t Sum = 0;   // of the bytes between '$' and '#', as sent
  uint8_t Given = 0; // the checksum the peer sent
  bool GivenOk = true;
  bool Dangling = false; // the body ended in an escape
  size_t Raw = 0;    // bytes of the body as sent
  bool Overflow = false;
};

// "$payload#xx" with '$', '#', '}' and '*' escaped, so that any bytes
// (binary memory, XML) can go in a payload.
std::string Frame(std::string_view Payload);

// Lower-case hexadecimal of bytes, two digits each.
std::string ToHex(const uint8_t *Bytes, size_t Size);
std::string ToHex(std::string_view Text);
// Bytes from pairs of hexadecimal digits; false on an odd count or a
// non-digit.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Out);
// A number in hexadecimal, at most 16 digits, nothing else; false otherwise.
bool ParseNumber(std::string_view Text, uint64_t &Value);

// A number in lower-case hexadecimal, no leading zeros; one byte as two digits.
std::string HexNumber(uint64_t Value);
std::string HexByte(unsigned Value);

// Stop replies: "T" with the signal, the reason ("swbreak:;", ...) and the
// one thread.
constexpr unsigned kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigSegv = 11;
std::string StopText(unsigned Signal, const std::string &Reason = "");

// Splits Text at the first Separator: the part before goes to Head, the rest
// stays in Text. False when there is no separator.
bool SplitAt(std::string_view &Text, char Separator, std::string_view &Head);

} // namespace emu::gdb
