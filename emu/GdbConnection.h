// The stub's one connection to gdb or lldb: the listening socket, the
// client, the acknowledgements ('+', '-', and none in no-ack mode), and what
// the client may send while the target runs (the interrupt byte 0x03, and
// nothing else). Packets come out whole, framed and checked by
// gdb::PacketReader; what they mean is the command table's business.
#pragma once

#include "emu/GdbPacket.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

class GdbError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

namespace gdb {

class Connection {
public:
  explicit Connection(size_t PacketSize) : Limit(PacketSize), Reader(PacketSize) {}
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Listens on the address (port 0: any free one); throws GdbError.
  void Listen(const std::string &Host, uint16_t Port);
  uint16_t Port() const { return ListenPort; }
  bool Listening() const { return Listener >= 0; }
  // Takes the one client; no one else gets in after it.
  void Accept();
  bool Connected() const { return Client >= 0; }
  void Close();

  // The next thing the client said; false when it went away (Connected
  // tells) or said nothing for TimeoutMs (-1: waits as long as it takes).
  bool Next(Input &In, int TimeoutMs);
  void Send(const std::string &Payload);
  void Acknowledge(bool Good); // '+' or '-', unless acknowledgements are off
  void Resend();               // the last packet again, for a '-'
  void StopAcknowledging() { Acks = false; }

  // While the target runs: whether the client sent the interrupt byte since
  // the last look. Everything else it sends then is dropped, never kept to
  // run as a command at the next stop.
  bool Interrupted();
  // The target resumes: an interrupt right behind the packet that resumed
  // it counts, the rest is dropped as it would be while the target runs.
  void Resumed();

  // What Send sends goes to Out instead, with no client (the fuzz target
  // drives the command table this way).
  void CaptureInto(std::vector<std::string> *Out) { Capture = Out; }

private:
  bool Receive(int TimeoutMs);

  size_t Limit;
  int Listener = -1;
  int Client = -1;
  uint16_t ListenPort = 0;
  PacketReader Reader;
  std::vector<Input> Inbox;
  bool Acks = true;
  bool InterruptPending = false;
  std::string LastSent;
  std::vector<std::string> *Capture = nullptr;
};

} // namespace gdb
} // namespace emu
