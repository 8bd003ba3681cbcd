// The stub's connection: socket, acknowledgements, input while the target
// runs.
#include "emu/GdbConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu::gdb {

// Closes the client first, which also empties the queue of inputs. The listener is still open only
// if Accept never ran, because Accept closes it and sets it to -1.
Connection::~Connection() {
  Close();
  if (Listener >= 0) {
    close(Listener);
  }
}

void Connection::Listen(const std::string &Host, uint16_t Wanted) {
  addrinfo Hints = {};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_PASSIVE;
  addrinfo *Found = nullptr;
  std::string Port = std::to_string(Wanted);
  if (int Error = getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found); Error != 0) {
    throw GdbError("cannot listen for a debugger on " + Host + ": " + gai_strerror(Error));
  }
  std::string Why = "no address";
  // Tries the addresses from getaddrinfo in order and stops at the first one that binds and
  // listens, so no later address is tried. Why keeps the error of the last failure for the
  // message.
  for (addrinfo *A = Found; A != nullptr && Listener < 0; A = A->ai_next) {
    int Fd = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
    if (Fd < 0) {
      Why = std::strerror(errno);
      continue;
    }
    int One = 1;
    // SO_REUSEADDR lets a new run bind the port while an earlier connection on it is still in
    // TIME_WAIT. Its result is not checked.
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (bind(Fd, A->ai_addr, A->ai_addrlen) != 0 || listen(Fd, 1) != 0) {
      Why = std::strerror(errno);
      close(Fd);
      continue;
    }
    Listener = Fd;
  }
  freeaddrinfo(Found);
  if (Listener < 0) {
    throw GdbError("cannot listen for a debugger on " + Host + ":" + Port + ": " + Why);
  }
  // With port 0 the kernel chooses the port, so it is read back from the bound socket for Port().
  // The family picks which sockaddr layout holds it.
  sockaddr_storage Bound = {};
  socklen_t Length = sizeof Bound;
  getsockname(Listener, (sockaddr *)&Bound, &Length);
  ListenPort = ntohs(Bound.ss_family == AF_INET6 ? ((sockaddr_in6 *)&Bound)->sin6_port
                                                 : ((sockaddr_in *)&Bound)->sin_port);
}

void Connection::Accept() {
  while (Client < 0) {
    Client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    // EINTR just loops to accept again; any other error throws.
    if (Client < 0 && errno != EINTR) {
      throw GdbError(std::string("cannot accept a debugger: ") + std::strerror(errno));
    }
  }
  // One client: no one else gets in while it is here.
  close(Listener);
  Listener = -1;
  int One = 1;
  // TCP_NODELAY: each small packet waits for an answer, and Nagle's algorithm would hold it back.
  setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

void Connection::Close() {
  if (Client >= 0) {
    close(Client);
    Client = -1;
  }
  // Queued input and a pending interrupt belong to the client that left, so a later client never
  // sees them.
  Inbox.clear();
  InterruptPending = false;
}

void Connection::Send(const std::string &Payload) {
  // In capture mode the payload is stored unframed, and LastSent stays as it was.
  if (Capture != nullptr) {
    Capture->push_back(Payload);
    return;
  }
  if (Client < 0) {
    return;
  }
  // Kept framed so that a '-' from the client can send exactly the same bytes again.
  LastSent = Frame(Payload);
  Resend();
}

void Connection::Resend() {
  for (size_t Done = 0; Client >= 0 && Done < LastSent.size();) {
    ssize_t Sent = send(Client, LastSent.data() + Done, LastSent.size() - Done, MSG_NOSIGNAL);
    if (Sent < 0 && errno == EINTR) {
      continue;
    }
    // Zero or any error other than EINTR ends the client. Callers learn of it through Connected,
    // not from a return value.
    if (Sent <= 0) {
      Close();
      return;
    }
    Done += (size_t)Sent;
  }
}

void Connection::Acknowledge(bool Good) {
  if (Acks && Client >= 0) {
    send(Client, Good ? "+" : "-", 1, MSG_NOSIGNAL);
  }
}

bool Connection::Receive(int TimeoutMs) {
  if (Client < 0) {
    return false;
  }
  pollfd Poll = {Client, POLLIN, 0};
  // True means "look again" (EINTR, or bytes fed to the reader). False means a timeout or a closed
  // client.
  int Ready = poll(&Poll, 1, TimeoutMs);
  if (Ready < 0 && errno == EINTR) {
    return true;
  }
  if (Ready < 0) {
    Close();
    return false;
  }
  if (Ready == 0) {
    return false;
  }
  uint8_t Buffer[4096];
  ssize_t Got = recv(Client, Buffer, sizeof Buffer, 0);
  if (Got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (Got <= 0) {
    Close(); // the client went away
    return false;
  }
  // A chunk can hold no whole input or several. A packet split over chunks completes in a later
  // call, because the reader keeps its state.
  Reader.Feed(Buffer, (size_t)Got, Inbox);
  return true;
}

bool Connection::Next(Input &In, int TimeoutMs) {
  while (Inbox.empty()) {
    // Each Receive waits the full TimeoutMs again. Bytes that never finish a packet, arriving
    // every 9 s against 10000 ms, keep the loop going. With -1, poll only returns with data or an
    // error, so Next ends only when the client closes.
    if (!Receive(TimeoutMs) && (Client < 0 || TimeoutMs >= 0)) {
      return false;
    }
  }
  In = std::move(Inbox.front());
  Inbox.erase(Inbox.begin());
  return true;
}

bool Connection::Interrupted() {
  pollfd Poll = {Client, POLLIN, 0};
  // Polls only while no interrupt is pending. The bytes read here bypass the reader and are thrown
  // away, apart from the search for 0x03.
  if (Client >= 0 && !InterruptPending && poll(&Poll, 1, 0) > 0) {
    uint8_t Buffer[4096];
    ssize_t Got = recv(Client, Buffer, sizeof Buffer, 0);
    if (Got == 0 || (Got < 0 && errno != EINTR && errno != EAGAIN)) {
      Close(); // the client went away
      return false;
    }
    // A 0x03 anywhere in the chunk counts, even inside a packet's body.
    InterruptPending = Got > 0 && std::memchr(Buffer, 0x03, (size_t)Got) != nullptr;
  }
  // Reading clears the flag, so each interrupt is reported once.
  bool Now = InterruptPending;
  InterruptPending = false;
  return Now;
}

void Connection::Resumed() {
  for (const Input &In : Inbox) {
    // Interrupts queued behind the resuming packet carry over, so the first Interrupted call after
    // resuming reports them.
    InterruptPending = InterruptPending || In.What == Input::Kind::Interrupt;
  }
  Inbox.clear();
  // A fresh reader drops a half-read packet, so it can never be completed by bytes that arrive
  // after the run.
  Reader = PacketReader(Limit);
}

} // namespace emu::gdb
