// The GDB remote stub of the image runner.
//
// The stub runs inside the processor's instruction hook: a stop is the hook
// waiting on the client, so stopping changes nothing in how the emulator
// translates or runs the code, and a replay counts the same instructions as
// the run it replays. Going back throws Rewind out of the hook; the boot
// unwinds like any board stop and Run boots the board again from its start,
// stopping at the wanted count.
#include "emu/GdbStub.h"
#include "emu/ImageFirmware.h"
#include "sim/Reconcile.h"

#include <unicorn/unicorn.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace emu {

namespace {

// ---- Registers as the target descriptions give them ----------------------------

enum class Source { Unicorn, Zero, Cr4, Dr };

struct Register {
  const char *Name;
  unsigned Bits;
  int Id;              // the emulator's register (Source::Unicorn)
  const char *Type;    // gdb's type name
  const char *Feature; // "core" or "control"
  Source From = Source::Unicorn;
  unsigned Index = 0;  // DRn
  const char *Generic = nullptr; // what lldb calls it: pc, sp, fp, flags
};

#define FP_REGS()                                                                                              \
  {"st0", 80, UC_X86_REG_FP0, "i387_ext", "core"}, {"st1", 80, UC_X86_REG_FP1, "i387_ext", "core"},               \
      {"st2", 80, UC_X86_REG_FP2, "i387_ext", "core"}, {"st3", 80, UC_X86_REG_FP3, "i387_ext", "core"},           \
      {"st4", 80, UC_X86_REG_FP4, "i387_ext", "core"}, {"st5", 80, UC_X86_REG_FP5, "i387_ext", "core"},           \
      {"st6", 80, UC_X86_REG_FP6, "i387_ext", "core"}, {"st7", 80, UC_X86_REG_FP7, "i387_ext", "core"},           \
      {"fctrl", 32, UC_X86_REG_FPCW, "int", "core"}, {"fstat", 32, UC_X86_REG_FPSW, "int", "core"},               \
      {"ftag", 32, UC_X86_REG_FPTAG, "int", "core"}, {"fiseg", 32, 0, "int", "core", Source::Zero},               \
      {"fioff", 32, 0, "int", "core", Source::Zero}, {"foseg", 32, 0, "int", "core", Source::Zero},               \
      {"fooff", 32, 0, "int", "core", Source::Zero}, {"fop", 32, 0, "int", "core", Source::Zero}

// What the board models of the control and debug registers: CR4 and DR0-DR7
// (DR4 and DR5 alias DR6 and DR7 on the processor and are left out).
#define CONTROL_REGS(Bits)                                                                                           \
  {"cr4", Bits, 0, "int", "control", Source::Cr4}, {"dr0", Bits, 0, "int", "control", Source::Dr, 0},              \
      {"dr1", Bits, 0, "int", "control", Source::Dr, 1}, {"dr2", Bits, 0, "int", "control", Source::Dr, 2},        \
      {"dr3", Bits, 0, "int", "control", Source::Dr, 3}, {"dr6", Bits, 0, "int", "control", Source::Dr, 6},        \
      {"dr7", Bits, 0, "int", "control", Source::Dr, 7}

const std::vector<Register> &Registers(bool X64) {
  static const std::vector<Register> Amd64 = {
      {"rax", 64, UC_X86_REG_RAX, "int64", "core"},
      {"rbx", 64, UC_X86_REG_RBX, "int64", "core"},
      {"rcx", 64, UC_X86_REG_RCX, "int64", "core"},
      {"rdx", 64, UC_X86_REG_RDX, "int64", "core"},
      {"rsi", 64, UC_X86_REG_RSI, "int64", "core"},
      {"rdi", 64, UC_X86_REG_RDI, "int64", "core"},
      {"rbp", 64, UC_X86_REG_RBP, "data_ptr", "core", Source::Unicorn, 0, "fp"},
      {"rsp", 64, UC_X86_REG_RSP, "data_ptr", "core", Source::Unicorn, 0, "sp"},
      {"r8", 64, UC_X86_REG_R8, "int64", "core"},
      {"r9", 64, UC_X86_REG_R9, "int64", "core"},
      {"r10", 64, UC_X86_REG_R10, "int64", "core"},
      {"r11", 64, UC_X86_REG_R11, "int64", "core"},
      {"r12", 64, UC_X86_REG_R12, "int64", "core"},
      {"r13", 64, UC_X86_REG_R13, "int64", "core"},
      {"r14", 64, UC_X86_REG_R14, "int64", "core"},
      {"r15", 64, UC_X86_REG_R15, "int64", "core"},
      {"rip", 64, UC_X86_REG_RIP, "code_ptr", "core", Source::Unicorn, 0, "pc"},
      {"eflags", 32, UC_X86_REG_EFLAGS, "int", "core", Source::Unicorn, 0, "flags"},
      {"cs", 32, UC_X86_REG_CS, "int32", "core"},
      {"ss", 32, UC_X86_REG_SS, "int32", "core"},
      {"ds", 32, UC_X86_REG_DS, "int32", "core"},
      {"es", 32, UC_X86_REG_ES, "int32", "core"},
      {"fs", 32, UC_X86_REG_FS, "int32", "core"},
      {"gs", 32, UC_X86_REG_GS, "int32", "core"},
      FP_REGS(),
      CONTROL_REGS(64),
  };
  static const std::vector<Register> I386 = {
      {"eax", 32, UC_X86_REG_EAX, "int32", "core"},
      {"ecx", 32, UC_X86_REG_ECX, "int32", "core"},
      {"edx", 32, UC_X86_REG_EDX, "int32", "core"},
      {"ebx", 32, UC_X86_REG_EBX, "int32", "core"},
      {"esp", 32, UC_X86_REG_ESP, "data_ptr", "core", Source::Unicorn, 0, "sp"},
      {"ebp", 32, UC_X86_REG_EBP, "data_ptr", "core", Source::Unicorn, 0, "fp"},
      {"esi", 32, UC_X86_REG_ESI, "int32", "core"},
      {"edi", 32, UC_X86_REG_EDI, "int32", "core"},
      {"eip", 32, UC_X86_REG_EIP, "code_ptr", "core", Source::Unicorn, 0, "pc"},
      {"eflags", 32, UC_X86_REG_EFLAGS, "int", "core", Source::Unicorn, 0, "flags"},
      {"cs", 32, UC_X86_REG_CS, "int32", "core"},
      {"ss", 32, UC_X86_REG_SS, "int32", "core"},
      {"ds", 32, UC_X86_REG_DS, "int32", "core"},
      {"es", 32, UC_X86_REG_ES, "int32", "core"},
      {"fs", 32, UC_X86_REG_FS, "int32", "core"},
      {"gs", 32, UC_X86_REG_GS, "int32", "core"},
      FP_REGS(),
      CONTROL_REGS(32),
  };
  return X64 ? Amd64 : I386;
}

void ReadRegisterValue(GuestCpu &Cpu, const Register &R, uint8_t *Out) {
  uint8_t Raw[16] = {};
  switch (R.From) {
  case Source::Unicorn: Cpu.ReadRegisterBytes(R.Id, Raw); break;
  case Source::Zero: break;
  case Source::Cr4: std::memcpy(Raw, &Cpu.Board().Cr4, 8); break;
  case Source::Dr: std::memcpy(Raw, &Cpu.Board().Dr[R.Index], 8); break;
  }
  std::memcpy(Out, Raw, R.Bits / 8);
}

// Writes a register when its value changes (a write of the program counter
// makes the emulator leave the code it is in, so an unchanged one is left
// alone). The board's registers are written as a probe would write them,
// without a trace event.
void WriteRegisterValue(GuestCpu &Cpu, const Register &R, const uint8_t *In) {
  uint8_t Old[16] = {}, New[16] = {};
  ReadRegisterValue(Cpu, R, Old);
  std::memcpy(New, Old, sizeof New);
  std::memcpy(New, In, R.Bits / 8);
  if (std::memcmp(Old, New, R.Bits / 8) == 0) {
    return;
  }
  bool Segment = R.Id == UC_X86_REG_CS || R.Id == UC_X86_REG_SS || R.Id == UC_X86_REG_DS || R.Id == UC_X86_REG_ES ||
                 R.Id == UC_X86_REG_FS || R.Id == UC_X86_REG_GS;
  switch (R.From) {
  case Source::Unicorn:
    if (!Segment) { // the flat segments of firmware stay as they are
      Cpu.ReadRegisterBytes(R.Id, Old);
      std::memcpy(Old, In, R.Bits / 8);
      Cpu.WriteRegisterBytes(R.Id, Old);
    }
    break;
  case Source::Zero: break;
  case Source::Cr4: std::memcpy(&Cpu.Board().Cr4, New, 8); break;
  case Source::Dr: std::memcpy(&Cpu.Board().Dr[R.Index], New, 8); break;
  }
}

std::string HexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llx", (unsigned long long)Value);
  return Text;
}

std::string Hex2(unsigned Value) {
  char Text[4];
  std::snprintf(Text, sizeof Text, "%02x", Value & 0xFF);
  return Text;
}

constexpr unsigned kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigSegv = 11;
constexpr uint64_t kInterruptPoll = 1024; // instructions between looks for Ctrl-C
constexpr int kExitedWaitMs = 10000;      // how long an exited run waits for the client to leave
constexpr uint64_t kMaxWatch = 1u << 20;

std::string StopText(unsigned Signal, const std::string &Reason = "") {
  return "T" + Hex2(Signal) + Reason + "thread:1;";
}

unsigned ExitCode(const std::vector<sim::BootRecord> &Records) {
  if (Records.empty()) {
    return 0;
  }
  switch (Records.back().How) {
  case sim::BootRecord::End::Completed: return 0;
  case sim::BootRecord::End::Halted: return 4;
  case sim::BootRecord::End::Reset: return 5;
  case sim::BootRecord::End::DeadLoop: return 6;
  case sim::BootRecord::End::Fault: return 7;
  }
  return 0;
}

} // namespace

GdbOptions ParseGdbAddress(const std::string &Text) {
  GdbOptions Options;
  std::string Port = Text;
  size_t Colon = Text.rfind(':');
  if (Colon != std::string::npos) {
    Options.Host = Text.substr(0, Colon);
    Port = Text.substr(Colon + 1);
    if (Options.Host.size() > 2 && Options.Host.front() == '[' && Options.Host.back() == ']') {
      Options.Host = Options.Host.substr(1, Options.Host.size() - 2);
    }
  }
  if (Port.empty() || Port.size() > 5 || Port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(Port) > 65535 || Options.Host.empty()) {
    throw GdbError("--gdb wants [HOST:]PORT, a port from 0 to 65535 (0: any free port), not \"" + Text + "\"");
  }
  Options.Port = (uint16_t)std::stoul(Port);
  return Options;
}

// ---- The connection ---------------------------------------------------------------

GdbStub::GdbStub(GdbOptions O) : Options(std::move(O)) {
  addrinfo Hints = {};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_PASSIVE;
  addrinfo *Found = nullptr;
  std::string Port = std::to_string(Options.Port);
  if (int Error = getaddrinfo(Options.Host.c_str(), Port.c_str(), &Hints, &Found); Error != 0) {
    throw GdbError("cannot listen for a debugger on " + Options.Host + ": " + gai_strerror(Error));
  }
  std::string Why = "no address";
  for (addrinfo *A = Found; A != nullptr && Listener < 0; A = A->ai_next) {
    int Fd = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
    if (Fd < 0) {
      Why = std::strerror(errno);
      continue;
    }
    int One = 1;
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
    throw GdbError("cannot listen for a debugger on " + Options.Host + ":" + Port + ": " + Why);
  }
  sockaddr_storage Bound = {};
  socklen_t Length = sizeof Bound;
  getsockname(Listener, (sockaddr *)&Bound, &Length);
  ListenPort = ntohs(Bound.ss_family == AF_INET6 ? ((sockaddr_in6 *)&Bound)->sin6_port
                                                 : ((sockaddr_in *)&Bound)->sin_port);
}

std::unique_ptr<GdbStub> GdbStub::Unconnected(bool Pei) {
  std::unique_ptr<GdbStub> Stub(new GdbStub());
  Stub->Options.Pei = Pei;
  Stub->Mode = Going::Continue;
  return Stub;
}

GdbStub::~GdbStub() {
  Drop();
  if (Listener >= 0) {
    close(Listener);
  }
}

void GdbStub::UseImages(const ImageSet &Images) {
  const Image &I = Options.Pei ? Images.Pei : Images.Dxe;
  uint64_t At = Options.Pei ? Images.Options.Layout.PeiImage : Images.Options.Layout.DxeImage;
  ImageOffset = I.BaseFor(At) - I.LinkedBase;
  // The DWARF twin the build makes beside the image: debug/X.efi, and
  // debug/X.pe32 for the PE32 image a TE image X.te was made from.
  const std::string &Path = Options.Pei ? Images.Options.PeiImage : Images.Options.DxeImage;
  size_t Slash = Path.rfind('/');
  std::string Directory = Slash == std::string::npos ? "" : Path.substr(0, Slash + 1);
  std::string Stem = Path.substr(Directory.size());
  Stem = Stem.substr(0, Stem.rfind('.'));
  Twin = Directory + "debug/" + Stem + (Options.Pei ? ".pe32" : ".efi");
}

void GdbStub::WaitForClient() {
  std::cerr << "boardsim: waiting for a debugger on " << Options.Host << ":" << ListenPort << " ("
            << (Options.Pei ? "PEI" : "DXE") << " processor)" << std::endl;
  while (Client < 0) {
    Client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Client < 0 && errno != EINTR) {
      throw GdbError(std::string("cannot accept a debugger: ") + std::strerror(errno));
    }
  }
  // One client: no one else gets in while it is here.
  close(Listener);
  Listener = -1;
  int One = 1;
  setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

void GdbStub::Drop() {
  if (Client >= 0) {
    close(Client);
    Client = -1;
  }
  Inbox.clear();
  InterruptPending = false;
  Mode = Going::Free;
}

void GdbStub::Send(const std::string &Payload) {
  if (Client < 0) {
    return;
  }
  LastSent = gdb::Frame(Payload);
  for (size_t Done = 0; Done < LastSent.size();) {
    ssize_t Sent = send(Client, LastSent.data() + Done, LastSent.size() - Done, MSG_NOSIGNAL);
    if (Sent < 0 && errno == EINTR) {
      continue;
    }
    if (Sent <= 0) {
      Drop();
      return;
    }
    Done += (size_t)Sent;
  }
}

bool GdbStub::Receive(int TimeoutMs) {
  if (Client < 0) {
    return false;
  }
  pollfd Poll = {Client, POLLIN, 0};
  int Ready = poll(&Poll, 1, TimeoutMs);
  if (Ready < 0 && errno == EINTR) {
    return true;
  }
  if (Ready < 0) {
    Drop();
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
    Drop(); // the client went away: the boot goes on without it
    return false;
  }
  Reader.Feed(Buffer, (size_t)Got, Inbox);
  return true;
}

// While the processor runs only the interrupt byte means something: a client
// that follows the protocol sends nothing else then, and anything else (a
// packet sent too early, line noise) is dropped, never kept to run as a
// command at the next stop.
void GdbStub::PollInterrupt() {
  pollfd Poll = {Client, POLLIN, 0};
  if (!InterruptPending && poll(&Poll, 1, 0) > 0) {
    uint8_t Buffer[4096];
    ssize_t Got = recv(Client, Buffer, sizeof Buffer, 0);
    if (Got == 0 || (Got < 0 && errno != EINTR && errno != EAGAIN)) {
      Drop(); // the client went away: the boot goes on without it
      return;
    }
    InterruptPending = Got > 0 && std::memchr(Buffer, 0x03, (size_t)Got) != nullptr;
  }
  if (InterruptPending) {
    InterruptPending = false;
    Mode = Going::Step; // stop at the next instruction
    PendingWatch.clear();
    Interrupted = true;
  }
}

void GdbStub::Resumed() {
  // The interrupt may have come right behind the packet that resumed the
  // processor; whatever else came with it is dropped as it would be while
  // the processor runs, and so is a packet begun but not finished.
  for (const gdb::Input &In : Inbox) {
    InterruptPending = InterruptPending || In.What == gdb::Input::Kind::Interrupt;
  }
  Inbox.clear();
  Reader = gdb::PacketReader(kPacketSize);
}

// ---- The run ----------------------------------------------------------------------

std::vector<sim::BootRecord> GdbStub::Run(const std::function<std::vector<sim::BootRecord>()> &Boot,
                                          const std::string &BoardName) {
  BoardLabel = BoardName;
  if (Listener >= 0) {
    WaitForClient();
  }
  std::vector<sim::BootRecord> Records;
  while (true) {
    Executed = 0;
    NextEdit = 0;
    PendingWatch.clear();
    Interrupted = false;
    try {
      Records = Boot();
      break;
    } catch (const Rewind &) {
      ReplayCount++;
    }
  }
  // The run ended: the client hears how, and may ask about the end before
  // it leaves.
  StopReply = "W" + Hex2(ExitCode(Records));
  if (Client >= 0 && Waiting) {
    Send(StopReply);
    Waiting = false;
  }
  Serve(nullptr);
  return Records;
}

// ---- What the processor does ---------------------------------------------------------

void GdbStub::Instruction(GuestCpu &Cpu, uint64_t Address) {
  uint64_t Position = Executed++;
  LastPc = Address;
  if (Armed != &Cpu && !Watches.empty()) {
    ArmWatches(Cpu);
  }
  if (NextEdit < Edits.size()) {
    Reapply(Cpu, Position);
  }
  switch (Mode) {
  case Going::Free: return;
  case Going::Start: Stop(Cpu, StopText(kSigTrap)); return;
  case Going::Continue:
    if (!PendingWatch.empty()) {
      std::string Reason = std::move(PendingWatch);
      PendingWatch.clear();
      Stop(Cpu, StopText(kSigTrap, Reason));
    } else if (!Breakpoints.empty() && Breakpoints.count(Address) != 0) {
      Stop(Cpu, StopText(kSigTrap, SwBreak ? "swbreak:;" : ""));
    } else if (!HwBreakpoints.empty() && HwBreakpoints.count(Address) != 0) {
      Stop(Cpu, StopText(kSigTrap, HwBreak ? "hwbreak:;" : ""));
    } else if (Position % kInterruptPoll == 0 && Client >= 0) {
      PollInterrupt();
    }
    return;
  case Going::Step: {
    std::string Reason = std::move(PendingWatch);
    PendingWatch.clear();
    unsigned Signal = Interrupted ? kSigInt : kSigTrap;
    Interrupted = false;
    Stop(Cpu, StopText(Signal, Reason));
    return;
  }
  case Going::ReplayTo:
    if (Position == Target) {
      PendingWatch.clear();
      Stop(Cpu, ReplayReply);
    }
    return;
  case Going::FindLast:
    if (Position == Target) {
      // Back where the client stood: now replay to the last hit before it,
      // or to the start of the history when there was none.
      Mode = Going::ReplayTo;
      Target = Hit ? LastHit : 0;
      ReplayReply = Hit ? HitReply : StopText(kSigTrap, "replaylog:begin;");
      throw Rewind{};
    }
    if (Breakpoints.count(Address) != 0) {
      Hit = true;
      LastHit = Position;
      HitReply = StopText(kSigTrap, SwBreak ? "swbreak:;" : "");
    } else if (HwBreakpoints.count(Address) != 0) {
      Hit = true;
      LastHit = Position;
      HitReply = StopText(kSigTrap, HwBreak ? "hwbreak:;" : "");
    }
    return;
  }
}

void GdbStub::Access(GuestCpu &, bool Write, uint64_t Address, unsigned Size) {
  if (Mode == Going::Free) {
    return;
  }
  for (const Watch &W : Watches) {
    bool Wanted = W.Type == '4' || (W.Type == '2') == Write;
    if (!Wanted || Address >= W.Address + W.Size || Address + Size <= W.Address) {
      continue;
    }
    std::string Reason = std::string(W.Type == '2' ? "watch" : W.Type == '3' ? "rwatch" : "awatch") + ":" +
                         HexNumber(std::max(Address, W.Address)) + ";";
    if (Mode == Going::FindLast) {
      if (Executed - 1 < Target) {
        Hit = true;
        LastHit = Executed - 1; // before the instruction that made the access
        HitReply = StopText(kSigTrap, Reason);
      }
    } else if (Mode == Going::Continue || Mode == Going::Step) {
      PendingWatch = Reason; // reported once the instruction has run
    }
    return;
  }
}

void GdbStub::Faulted(GuestCpu &Cpu, const std::string &What) {
  LastFault = What;
  if (Mode == Going::Free || Client < 0) {
    return;
  }
  // The client stands at the faulting instruction (the fault report names
  // the start of its block; the stub knows the instruction itself). The
  // stub shows it as the program counter rather than writing it: a write
  // would make the emulator go on from there, and the boot must end.
  AtFault = true;
  std::string Lower = What;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return (char)std::tolower(C); });
  bool Illegal = Lower.find("invalid instruction") != std::string::npos;
  PendingWatch.clear();
  Stop(Cpu, StopText(Illegal ? kSigIll : kSigSegv));
  AtFault = false;
}

void GdbStub::Stop(GuestCpu &Cpu, const std::string &Reply) {
  Now = Executed - 1;
  StopReply = WithRegisters(Cpu, Reply);
  if (Waiting) {
    Send(StopReply);
    Waiting = false;
  }
  Mode = Going::Continue; // until the client says otherwise
  Serve(&Cpu);
}

void GdbStub::Serve(GuestCpu *Cpu) {
  while (Client >= 0) {
    while (Inbox.empty()) {
      // Stopped, the processor waits for the client as long as it takes;
      // after the end of the run, an idle client is let go.
      if (!Receive(Cpu != nullptr ? -1 : kExitedWaitMs) && (Client < 0 || Cpu == nullptr)) {
        Drop(); // gone: the boot runs to its end
        return;
      }
    }
    gdb::Input In = std::move(Inbox.front());
    Inbox.erase(Inbox.begin());
    switch (In.What) {
    case gdb::Input::Kind::Ack:
    case gdb::Input::Kind::Interrupt: break; // already stopped
    case gdb::Input::Kind::Nack: send(Client, LastSent.data(), LastSent.size(), MSG_NOSIGNAL); break;
    case gdb::Input::Kind::Corrupt:
      if (Acks) {
        send(Client, "-", 1, MSG_NOSIGNAL);
      }
      break;
    case gdb::Input::Kind::Overlong:
      std::cerr << "boardsim: the debugger sent a packet longer than it was offered; it is disconnected" << std::endl;
      Drop();
      return;
    case gdb::Input::Kind::Packet:
      if (Acks) {
        send(Client, "+", 1, MSG_NOSIGNAL);
      }
      if (Handle(Cpu, In.Payload)) {
        Resumed();
        return;
      }
      break;
    }
  }
}

// ---- The packets ----------------------------------------------------------------------

bool GdbStub::Handle(GuestCpu *Cpu, const std::string &Packet) {
  std::string_view P = Packet;
  auto Reply = [&](const std::string &Text) {
    Send(Text);
    return false;
  };
  auto Resume = [&](Going How) {
    Mode = How;
    Waiting = true;
    return true;
  };
  if (P.empty()) {
    return Reply("");
  }
  if (P.rfind("qSupported", 0) == 0) {
    SwBreak = P.find("swbreak+") != std::string_view::npos;
    HwBreak = P.find("hwbreak+") != std::string_view::npos;
    return Reply("PacketSize=" + HexNumber(kPacketSize) +
                 ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;ReverseStep+;ReverseContinue+;"
                 "vContSupported+");
  }
  if (P == "QStartNoAckMode") {
    Send("OK");
    Acks = false;
    return false;
  }
  if (P.rfind("qXfer:features:read:", 0) == 0) {
    std::string_view Rest = P.substr(20), Annex, Offset;
    uint64_t Start = 0, Length = 0;
    if (!gdb::SplitAt(Rest, ':', Annex) || !gdb::SplitAt(Rest, ',', Offset) || !gdb::ParseNumber(Offset, Start) ||
        !gdb::ParseNumber(Rest, Length)) {
      return Reply("E00");
    }
    if (Annex != "target.xml") {
      return Reply("E00");
    }
    std::string Xml = TargetXml();
    if (Start >= Xml.size()) {
      return Reply("l");
    }
    Length = std::min<uint64_t>(Length, kPacketSize / 2);
    std::string Part = Xml.substr(Start, Length);
    return Reply((Start + Part.size() >= Xml.size() ? "l" : "m") + Part);
  }
  if (P.rfind("qRcmd,", 0) == 0) {
    std::vector<uint8_t> Command;
    if (!gdb::FromHex(P.substr(6), Command)) {
      return Reply("E01");
    }
    std::string Output = Monitor(Cpu, std::string(Command.begin(), Command.end()));
    return Reply(Output.empty() ? "OK" : gdb::ToHex(Output));
  }
  if (P == "?") {
    return Reply(StopReply);
  }
  if (P == "qAttached") {
    return Reply("1"); // leaving detaches: the boot goes on to its end
  }
  if (P == "qC") {
    return Reply("QC1");
  }
  if (P == "qfThreadInfo") {
    return Reply("m1");
  }
  if (P == "qsThreadInfo") {
    return Reply("l");
  }
  if (P == "qOffsets") {
    std::string Offset = HexNumber(ImageOffset);
    return Reply("Text=" + Offset + ";Data=" + Offset + ";Bss=" + Offset);
  }
  if (P.rfind("qSymbol", 0) == 0) {
    return Reply("OK");
  }
  if (P[0] == 'H' || P[0] == 'T') {
    return Reply("OK"); // one thread
  }
  if (P == "vCont?") {
    return Reply("vCont;c;C;s;S");
  }
  if (P == "k" || P == "vKill" || P.rfind("vKill;", 0) == 0) {
    if (Cpu == nullptr) {
      Send(P == "k" ? StopReply : "OK"); // the run has ended: nothing left to kill
      Drop();
      return false;
    }
    Send(P == "k" ? "X09" : "OK"); // gdb reads no answer to k; lldb wants to hear how the target ended
    Drop();
    throw Killed{};
  }
  if (P[0] == 'D') {
    Send("OK");
    Drop();
    return true;
  }
  if (Cpu == nullptr) {
    // The run has ended: resuming hears the end again.
    if (P[0] == 'c' || P[0] == 's' || P[0] == 'C' || P[0] == 'S' || P.rfind("vCont;", 0) == 0) {
      return Reply(StopReply);
    }
    return Reply("E01");
  }
  bool X64 = Cpu->CpuMode() == GuestCpu::Mode::X64;
  const std::vector<Register> &Regs = Registers(X64);
  switch (P[0]) {
  case 'g': return Reply(ReadRegisters(*Cpu));
  case 'G': {
    std::vector<uint8_t> Bytes;
    if (!gdb::FromHex(P.substr(1), Bytes)) {
      return Reply("E01");
    }
    if (HistoryFull()) {
      return Reply("E1c");
    }
    size_t At = 0;
    for (size_t Index = 0; Index < Regs.size() && At + Regs[Index].Bits / 8 <= Bytes.size(); Index++) {
      WriteRegister(*Cpu, Index, Bytes.data() + At);
      At += Regs[Index].Bits / 8;
    }
    return Reply("OK");
  }
  case 'p': {
    uint64_t Number = 0;
    if (!gdb::ParseNumber(P.substr(1), Number) || Number >= Regs.size()) {
      return Reply("E01");
    }
    uint8_t Value[16];
    ReadRegister(*Cpu, Number, Value);
    return Reply(gdb::ToHex(Value, Regs[Number].Bits / 8));
  }
  case 'P': {
    std::string_view Rest = P.substr(1), Number;
    uint64_t Index = 0;
    std::vector<uint8_t> Bytes;
    if (!gdb::SplitAt(Rest, '=', Number) || !gdb::ParseNumber(Number, Index) || Index >= Regs.size() ||
        !gdb::FromHex(Rest, Bytes) || Bytes.size() != Regs[Index].Bits / 8) {
      return Reply("E01");
    }
    if (HistoryFull()) {
      return Reply("E1c");
    }
    WriteRegister(*Cpu, Index, Bytes.data());
    return Reply("OK");
  }
  case 'm':
  case 'M':
  case 'X': {
    std::string_view Rest = P.substr(1), First;
    uint64_t Address = 0, Length = 0;
    bool Ok = gdb::SplitAt(Rest, ',', First) && gdb::ParseNumber(First, Address);
    if (P[0] == 'm') {
      if (!Ok || !gdb::ParseNumber(Rest, Length)) {
        return Reply("E01");
      }
      std::string Bytes = ReadMemory(*Cpu, Address, std::min<uint64_t>(Length, kPacketSize / 2 - 16));
      return Reply(Bytes.empty() && Length != 0 ? "E14" : Bytes);
    }
    std::string_view Size;
    if (!Ok || !gdb::SplitAt(Rest, ':', Size) || !gdb::ParseNumber(Size, Length)) {
      return Reply("E01");
    }
    std::vector<uint8_t> Bytes;
    if (P[0] == 'M' ? !gdb::FromHex(Rest, Bytes) : (Bytes.assign(Rest.begin(), Rest.end()), false)) {
      return Reply("E01");
    }
    if (Bytes.size() != Length) {
      return Reply("E01");
    }
    if (HistoryFull()) {
      return Reply("E1c");
    }
    if (!WriteMemory(*Cpu, Address, Bytes)) {
      return Reply("E14");
    }
    Remember(true, Address, Bytes.data(), Bytes.size());
    return Reply("OK");
  }
  case 'c':
  case 's':
  case 'C':
  case 'S': {
    // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the signal means
    // nothing to firmware and is dropped.
    std::string_view Rest = P.substr(1);
    if (P[0] == 'C' || P[0] == 'S') {
      std::string_view Signal;
      if (!gdb::SplitAt(Rest, ';', Signal)) {
        Rest = {};
      }
    }
    if (!Rest.empty()) {
      uint64_t Address = 0;
      if (!gdb::ParseNumber(Rest, Address)) {
        return Reply("E01");
      }
      if (HistoryFull()) {
        return Reply("E1c");
      }
      // Resuming elsewhere is a write of the program counter, and history.
      size_t Pc = std::find_if(Regs.begin(), Regs.end(), [](const Register &R) { return R.Generic && *R.Generic == 'p'; }) -
                  Regs.begin();
      uint8_t Bytes[8];
      std::memcpy(Bytes, &Address, sizeof Bytes);
      WriteRegister(*Cpu, Pc, Bytes);
    }
    return Resume(P[0] == 'c' || P[0] == 'C' ? Going::Continue : Going::Step);
  }
  case 'v':
    if (P.rfind("vCont;", 0) == 0) {
      // One thread: the first action is the one for it.
      char Action = P.size() > 6 ? P[6] : 0;
      if (Action == 'c' || Action == 'C') {
        return Resume(Going::Continue);
      }
      if (Action == 's' || Action == 'S') {
        return Resume(Going::Step);
      }
      return Reply("E01");
    }
    return Reply("");
  case 'b':
    if (P == "bc" || P == "bs") {
      Reverse(*Cpu, P == "bs");
      return false;
    }
    return Reply("");
  case 'Z':
  case 'z': {
    // Z TYPE,ADDR,KIND
    bool Insert = P[0] == 'Z';
    std::string_view Rest = P.substr(1), Type, First;
    uint64_t Address = 0, Kind = 0;
    if (!gdb::SplitAt(Rest, ',', Type) || Type.size() != 1 || !gdb::SplitAt(Rest, ',', First) ||
        !gdb::ParseNumber(First, Address)) {
      return Reply("E01");
    }
    // Conditions and commands after ';' are not served.
    if (!gdb::ParseNumber(Rest.substr(0, Rest.find(';')), Kind)) {
      return Reply("E01");
    }
    if (Type[0] == '0' || Type[0] == '1') {
      // Both kinds are a look at the address before each instruction runs:
      // nothing is written into the image, in RAM or in flash. They are
      // kept apart for the stop reason (swbreak, hwbreak).
      std::set<uint64_t> &Set = Type[0] == '0' ? Breakpoints : HwBreakpoints;
      if (!Insert) {
        Set.erase(Address);
      } else if (Set.count(Address) == 0) {
        if (Breakpoints.size() + HwBreakpoints.size() >= kMaxBreakpoints) {
          return Reply("E1c");
        }
        Set.insert(Address);
      }
      return Reply("OK");
    }
    if (Type[0] >= '2' && Type[0] <= '4') {
      bool Known = std::any_of(Watches.begin(), Watches.end(), [&](const Watch &W) {
        return W.Type == Type[0] && W.Address == Address && W.Size == Kind;
      });
      if (Insert && !Known && Watches.size() >= kMaxWatches) {
        return Reply("E1c");
      }
      return Reply(SetWatch(*Cpu, Type[0], Address, Kind, Insert) ? "OK" : "E01");
    }
    return Reply("");
  }
  default: return Reply("");
  }
}

void GdbStub::Reverse(GuestCpu &Cpu, bool Step) {
  if (Now == 0) {
    // Nothing before the first instruction: the client hears that at once.
    StopReply = WithRegisters(Cpu, StopText(kSigTrap, "replaylog:begin;"));
    Send(StopReply);
    return;
  }
  if (Step) {
    Mode = Going::ReplayTo;
    Target = Now - 1;
    ReplayReply = StopText(kSigTrap);
  } else {
    Mode = Going::FindLast;
    Target = Now;
    Hit = false;
  }
  Waiting = true;
  throw Rewind{};
}

std::string GdbStub::ReadRegisters(GuestCpu &Cpu) {
  std::string Out;
  const std::vector<Register> &Regs = Registers(Cpu.CpuMode() == GuestCpu::Mode::X64);
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    uint8_t Value[16];
    ReadRegister(Cpu, Index, Value);
    Out += gdb::ToHex(Value, Regs[Index].Bits / 8);
  }
  return Out;
}

void GdbStub::ReadRegister(GuestCpu &Cpu, size_t Number, uint8_t *Bytes) {
  const Register &R = Registers(Cpu.CpuMode() == GuestCpu::Mode::X64)[Number];
  ReadRegisterValue(Cpu, R, Bytes);
  if (AtFault && R.Generic != nullptr && *R.Generic == 'p') {
    std::memcpy(Bytes, &LastPc, R.Bits / 8); // the faulting instruction (Faulted)
  }
}

void GdbStub::WriteRegister(GuestCpu &Cpu, size_t Number, const uint8_t *Bytes) {
  const Register &R = Registers(Cpu.CpuMode() == GuestCpu::Mode::X64)[Number];
  WriteRegisterValue(Cpu, R, Bytes);
  Remember(false, Number, Bytes, R.Bits / 8);
}

std::string GdbStub::WithRegisters(GuestCpu &Cpu, const std::string &Reply) {
  if (Reply.size() < 3 || Reply[0] != 'T') {
    return Reply;
  }
  // gdb and lldb read these without asking, numbered as the target
  // description numbers them.
  std::string Values;
  const std::vector<Register> &Regs = Registers(Cpu.CpuMode() == GuestCpu::Mode::X64);
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    if (Regs[Index].Generic != nullptr && std::strcmp(Regs[Index].Generic, "flags") != 0) {
      uint8_t Value[16];
      ReadRegister(Cpu, Index, Value);
      Values += Hex2((unsigned)Index) + ":" + gdb::ToHex(Value, Regs[Index].Bits / 8) + ";";
    }
  }
  return Reply.substr(0, 3) + Values + Reply.substr(3);
}

bool GdbStub::Remember(bool Memory, uint64_t Where, const uint8_t *Bytes, size_t Size) {
  if (AtFault) {
    return true; // the boot ends at the fault: nothing after it to replay
  }
  if (Edits.size() >= kMaxEdits) {
    return false;
  }
  // A change made after going back starts a new history from here.
  while (!Edits.empty() && Edits.back().At > Now) {
    Edits.pop_back();
  }
  Edits.push_back({Now, Memory, Where, std::vector<uint8_t>(Bytes, Bytes + Size)});
  NextEdit = Edits.size();
  return true;
}

void GdbStub::Reapply(GuestCpu &Cpu, uint64_t Position) {
  const std::vector<Register> &Regs = Registers(Cpu.CpuMode() == GuestCpu::Mode::X64);
  while (NextEdit < Edits.size() && Edits[NextEdit].At <= Position) {
    const Edit &E = Edits[NextEdit++];
    if (E.At != Position) {
      continue;
    }
    if (E.Memory) {
      WriteMemory(Cpu, E.Where, E.Bytes);
    } else {
      WriteRegisterValue(Cpu, Regs[E.Where], E.Bytes.data());
    }
  }
}

// Memory the processor has: board RAM, its image, its stack and service
// tables. Device windows are left out: a read there is a device access with
// effects on the board (a UART's receive buffer, a VPD poll).
std::string GdbStub::ReadMemory(GuestCpu &Cpu, uint64_t Address, uint64_t Size) {
  std::string Out;
  for (uint64_t Index = 0; Index < Size; Index++) {
    const uint8_t *Byte = Cpu.Memory().Host(Address + Index, 1, 0);
    if (Byte == nullptr) {
      break;
    }
    Out += gdb::ToHex(Byte, 1);
  }
  return Out;
}

// Writable memory only: the images' code and read-only data, and flash,
// stay as they are.
bool GdbStub::WriteMemory(GuestCpu &Cpu, uint64_t Address, const std::vector<uint8_t> &Bytes) {
  if (Bytes.empty()) {
    return true;
  }
  uint8_t *Host = Cpu.Memory().Host(Address, Bytes.size(), kWrite);
  if (Host == nullptr) {
    return false;
  }
  std::memcpy(Host, Bytes.data(), Bytes.size());
  return true;
}

bool GdbStub::SetWatch(GuestCpu &Cpu, char Type, uint64_t Address, uint64_t Size, bool Insert) {
  if (Size == 0 || Size > kMaxWatch || Address + Size < Address) {
    return false;
  }
  auto It = std::find_if(Watches.begin(), Watches.end(), [&](const Watch &W) {
    return W.Type == Type && W.Address == Address && W.Size == Size;
  });
  if (!Insert) {
    if (It != Watches.end()) {
      if (Armed != nullptr) {
        Armed->UnwatchData(It->Handle);
      }
      Watches.erase(It);
    }
    return true;
  }
  if (It == Watches.end()) {
    Watches.push_back({Address, Size, Type, 0});
    if (Armed == &Cpu) {
      Watches.back().Handle = Cpu.WatchData(Address, Size, Type != '2', Type != '3');
    } else {
      ArmWatches(Cpu);
    }
  }
  return true;
}

void GdbStub::ArmWatches(GuestCpu &Cpu) {
  // A processor made again (after its emulator gave up in an earlier boot)
  // gets the watches afresh.
  for (Watch &W : Watches) {
    W.Handle = Cpu.WatchData(W.Address, W.Size, W.Type != '2', W.Type != '3');
  }
  Armed = &Cpu;
}

std::string GdbStub::Monitor(GuestCpu *Cpu, const std::string &Line) {
  std::string Command = Line, Argument;
  if (size_t Space = Line.find(' '); Space != std::string::npos) {
    Command = Line.substr(0, Space);
    Argument = Line.substr(Line.find_first_not_of(' ', Space) == std::string::npos ? Line.size()
                                                                                   : Line.find_first_not_of(' ', Space));
  }
  const sim::Board *B = Cpu != nullptr ? &Cpu->Board() : nullptr;
  if (Command == "fault") {
    return LastFault.empty() ? "no fault so far\n" : LastFault + "\n";
  }
  if (Command == "help" || Command.empty()) {
    return "monitor trace [N]  the last N events of the boot so far (20), as the log shows them\n"
           "monitor time       virtual time of the boot\n"
           "monitor board      board, boot number, phase and instruction count\n"
           "monitor fault      the last image fault\n"
           "monitor symbols    the gdb command that loads the image's DWARF symbols where it runs\n";
  }
  if (Command == "symbols") {
    return "add-symbol-file " + Twin + " -o 0x" + HexNumber(ImageOffset) + "\n";
  }
  if (B == nullptr) {
    return "the run has ended\n";
  }
  if (Command == "time") {
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.3f ms of virtual time (%llu us)\n", B->TimeUs() / 1000.0,
                  (unsigned long long)B->TimeUs());
    return Text;
  }
  if (Command == "board") {
    std::string Phase = "(none yet)";
    for (const sim::Event &E : B->Log.All()) {
      if (E.Kind == sim::EventKind::Phase) {
        Phase = E.Text;
      }
    }
    return "board " + BoardLabel + ", boot " + std::to_string(B->BootNumber) + ", phase " + Phase + ", " +
           (Options.Pei ? "PEI" : "DXE") + " processor at instruction " + std::to_string(Now) + "\n";
  }
  if (Command == "trace") {
    uint64_t Count = 20;
    if (!Argument.empty() && (Argument.find_first_not_of("0123456789") != std::string::npos || Argument.size() > 9)) {
      return "monitor trace wants a count of events\n";
    }
    if (!Argument.empty()) {
      Count = std::stoull(Argument);
    }
    std::vector<std::string> Lines;
    if (TraceLines) {
      // The log's own lines, newest last.
      std::vector<std::string> Log = TraceLines(*B);
      for (size_t Index = Log.size(); Index-- > 0 && Lines.size() < Count;) {
        Lines.push_back(Log[Index] + "\n");
      }
    }
    const std::vector<sim::Event> &All = B->Log.All();
    for (size_t Index = All.size(); !TraceLines && Index-- > 0 && Lines.size() < Count;) {
      if (sim::IsDetail(All[Index].Kind)) {
        continue;
      }
      char Time[32];
      std::snprintf(Time, sizeof Time, "%8.3f ms", All[Index].TimeUs / 1000.0);
      Lines.push_back(std::string(Time) + "  " + sim::Describe(sim::WithStableAddresses(All[Index], *B)) + "\n");
    }
    std::string Out;
    for (auto It = Lines.rbegin(); It != Lines.rend(); ++It) {
      Out += *It;
    }
    return Out.empty() ? "no events yet\n" : Out;
  }
  return "unknown monitor command \"" + Line + "\"; monitor help lists them\n";
}

std::string GdbStub::TargetXml() const {
  bool X64 = !Options.Pei;
  std::string Xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n";
  Xml += std::string("  <architecture>") + (X64 ? "i386:x86-64" : "i386") + "</architecture>\n";
  const char *Open = nullptr;
  const std::vector<Register> &Regs = Registers(X64);
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    const Register &R = Regs[Index];
    if (Open == nullptr || std::strcmp(Open, R.Feature) != 0) {
      if (Open != nullptr) {
        Xml += "  </feature>\n";
      }
      Xml += std::strcmp(R.Feature, "core") == 0 ? "  <feature name=\"org.gnu.gdb.i386.core\">\n"
                                                 : "  <feature name=\"org.boardsim.control\">\n";
      Open = R.Feature;
    }
    Xml += "    <reg name=\"" + std::string(R.Name) + "\" bitsize=\"" + std::to_string(R.Bits) + "\" type=\"" + R.Type +
           "\" regnum=\"" + std::to_string(Index) + "\"";
    if (R.Generic != nullptr) {
      Xml += std::string(" generic=\"") + R.Generic + "\"";
    }
    if (std::strcmp(R.Feature, "control") == 0) {
      Xml += " group=\"system\"";
    } else if (std::strcmp(R.Type, "i387_ext") == 0 || R.Name[0] == 'f') {
      Xml += " group=\"float\"";
    } else {
      Xml += " group=\"general\"";
    }
    Xml += "/>\n";
  }
  Xml += "  </feature>\n</target>\n";
  return Xml;
}

} // namespace emu
