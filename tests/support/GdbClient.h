// A minimal client of the image runner's debugger stub for tests and
// benchmarks that drive it in-process: it sends a packet with its checksum
// and reads the answer, skipping acknowledgements (the stub is normally put
// in no-ack mode first).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

class GdbClient {
public:
  explicit GdbClient(uint16_t Port) {
    Socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in To = {};
    To.sin_family = AF_INET;
    To.sin_port = htons(Port);
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Socket >= 0 && connect(Socket, (sockaddr *)&To, sizeof To) != 0) {
      close(Socket);
      Socket = -1;
    }
  }
  ~GdbClient() {
    if (Socket >= 0) {
      close(Socket);
    }
  }
  GdbClient(const GdbClient &) = delete;
  GdbClient &operator=(const GdbClient &) = delete;

  bool Connected() const { return Socket >= 0; }

  // The answer's payload; "(send failed)" when the packet could not be
  // sent. Ack sends a '+' after the answer, for a stub still in ack mode.
  std::string Ask(const std::string &Packet, bool Ack = false) {
    unsigned Sum = 0;
    for (char C : Packet) {
      Sum = (Sum + (unsigned char)C) & 0xFF;
    }
    char Tail[4];
    std::snprintf(Tail, sizeof Tail, "#%02x", Sum);
    std::string Out = "$" + Packet + Tail;
    if (send(Socket, Out.data(), Out.size(), 0) != (ssize_t)Out.size()) {
      return "(send failed)";
    }
    std::string Answer;
    char C = 0;
    while (Read(C) && C != '$') {
    }
    while (Read(C) && C != '#') {
      Answer += C;
    }
    Read(C); // the checksum's two digits
    Read(C);
    if (Ack) {
      send(Socket, "+", 1, 0);
    }
    return Answer;
  }

private:
  bool Read(char &C) { return recv(Socket, &C, 1, 0) == 1; }
  int Socket = -1;
};
