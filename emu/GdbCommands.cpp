// The stub's command table: what each packet does, one handler per packet
// kind, and one dispatcher for every state (the processor stopped, or the
// run ended). Handlers see the target only through gdb::Target, so the
// packet fuzz target drives this table with a fake one.
#include "emu/GdbStub.h"
#include "XmlText.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace emu {

namespace {

constexpr int kExitedWaitMs = 10000; // how long an ended run waits for the client to leave
constexpr uint64_t kMaxWatch = 1u << 20;

bool StartsWith(std::string_view Text, std::string_view Prefix) { return Text.substr(0, Prefix.size()) == Prefix; }

// Whether a thread-id names the one thread: 1 itself, -1 (all threads) or
// 0 (any thread).
bool OurThread(std::string_view Id) {
  uint64_t Number = 0;
  return Id == "-1" || (gdb::ParseNumber(Id, Number) && Number <= 1);
}

// The action of a vCont packet for the one thread: the leftmost one whose
// thread-id names it, or that names none; 0 when there is none.
char VContAction(std::string_view Actions) {
  while (!Actions.empty()) {
    std::string_view Action = Actions.substr(0, Actions.find(';'));
    Actions.remove_prefix(std::min(Actions.size(), Action.size() + 1));
    size_t Colon = Action.find(':');
    if (!Action.empty() && (Colon == std::string_view::npos || OurThread(Action.substr(Colon + 1)))) {
      return Action[0];
    }
  }
  return 0;
}

} // namespace

void GdbStub::Serve(gdb::Target *T) {
  gdb::Input In;
  // Stopped, the processor waits for the client as long as it takes; after
  // the end of the run, an idle client is let go.
  while (Link.Next(In, T != nullptr ? -1 : kExitedWaitMs)) {
    switch (In.What) {
    case gdb::Input::Kind::Ack:
    case gdb::Input::Kind::Interrupt: break; // already stopped
    case gdb::Input::Kind::Nack: Link.Resend(); break;
    case gdb::Input::Kind::Corrupt: Link.Acknowledge(false); break;
    case gdb::Input::Kind::Overlong:
      std::cerr << "boardsim: the debugger sent a packet longer than it was offered; it is disconnected" << std::endl;
      Drop();
      return;
    case gdb::Input::Kind::Packet:
      Link.Acknowledge(true);
      if (Handle(T, In.Payload)) {
        Link.Resumed();
        return;
      }
      break;
    }
  }
  Drop(); // gone, or silent after the end: the boot runs to its end
}

std::vector<std::string> GdbStub::Answer(gdb::Target *T, const std::string &Packet) {
  std::vector<std::string> Out;
  Link.CaptureInto(&Out);
  struct Release {
    gdb::Connection &Link;
    ~Release() { Link.CaptureInto(nullptr); }
  } Done{Link};
  Handle(T, Packet);
  return Out;
}

bool GdbStub::Handle(gdb::Target *T, const std::string &Packet) {
  // Each packet kind: its prefix (or the whole packet), whether it needs the
  // stopped processor, and its handler, which answers and says whether the
  // processor resumes.
  using Handler = bool (*)(GdbStub &S, gdb::Target *T, std::string_view P);
  struct Command {
    const char *Prefix;
    bool Whole;   // the packet is the prefix, nothing more
    bool Stopped; // needs the processor (refused once the run ended)
    Handler Run;
  };
  static const Command Table[] = {
      {"qSupported", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         S.SwBreak = P.find("swbreak+") != std::string_view::npos;
         S.HwBreak = P.find("hwbreak+") != std::string_view::npos;
         return S.Reply("PacketSize=" + gdb::HexNumber(kPacketSize) +
                        ";qXfer:features:read+;qXfer:libraries:read+;QStartNoAckMode+;swbreak+;hwbreak+;ReverseStep+;ReverseContinue+;"
                        "vContSupported+");
       }},
      {"QStartNoAckMode", true, false,
       [](GdbStub &S, gdb::Target *, std::string_view) {
         S.Reply("OK");
         S.Link.StopAcknowledging();
         return false;
       }},
      {"qXfer:features:read:", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         return S.Transfer(P.substr(20), "target.xml", gdb::TargetXml(!S.Options.Pei));
       }},
      // The board's symbol file as the one library of the target, so that a
      // debugger loads it when it connects and backtraces end in Board
      // without any command. Its one section (.text, at 0x1000 in the file)
      // is placed by the offset gdb adds to it.
      {"qXfer:libraries:read:", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         return S.Transfer(P.substr(21), "",
                           "<library-list><library name=\"" + text::Xml(S.BoardFile) + "\"><section address=\"0x" +
                               gdb::HexNumber(S.BoardOffset) + "\"/></library></library-list>");
       }},
      {"qRcmd,", false, false,
       [](GdbStub &S, gdb::Target *T, std::string_view P) {
         std::vector<uint8_t> Command;
         if (!gdb::FromHex(P.substr(6), Command)) {
           return S.Reply("E01");
         }
         std::string Output = S.Monitor(T, std::string(Command.begin(), Command.end()));
         return S.Reply(Output.empty() ? "OK" : gdb::ToHex(Output));
       }},
      {"?", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply(S.StopReply); }},
      // Leaving detaches: the boot goes on to its end.
      {"qAttached", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("1"); }},
      {"qC", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("QC1"); }},
      {"qfThreadInfo", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("m1"); }},
      {"qsThreadInfo", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("l"); }},
      {"qOffsets", true, false,
       [](GdbStub &S, gdb::Target *, std::string_view) {
         std::string Offset = gdb::HexNumber(S.ImageOffset);
         return S.Reply("Text=" + Offset + ";Data=" + Offset + ";Bss=" + Offset);
       }},
      {"qSymbol", false, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("OK"); }},
      // One thread: H OP THREAD-ID chooses it, T THREAD-ID finds it alive;
      // any other thread is not there.
      {"H", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         return S.Reply(P.size() > 2 && OurThread(P.substr(2)) ? "OK" : "E01");
       }},
      {"T", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         return S.Reply(OurThread(P.substr(1)) && P.substr(1) != "-1" && P.substr(1) != "0" ? "OK" : "E01");
       }},
      {"vCont?", true, false, [](GdbStub &S, gdb::Target *, std::string_view) { return S.Reply("vCont;c;C;s;S"); }},
      {"k", true, false, [](GdbStub &S, gdb::Target *T, std::string_view) { return S.Kill(T, false); }},
      {"vKill", false, false, [](GdbStub &S, gdb::Target *T, std::string_view) { return S.Kill(T, true); }},
      {"D", false, false,
       [](GdbStub &S, gdb::Target *, std::string_view) {
         S.Reply("OK");
         S.Drop();
         return true;
       }},
      {"g", true, true, [](GdbStub &S, gdb::Target *T, std::string_view) { return S.Reply(S.ReadRegisters(*T)); }},
      {"G", false, true,
       [](GdbStub &S, gdb::Target *T, std::string_view P) {
         std::vector<uint8_t> Bytes;
         if (!gdb::FromHex(P.substr(1), Bytes)) {
           return S.Reply("E01");
         }
         if (S.HistoryFull()) {
           return S.Reply("E1c");
         }
         const std::vector<gdb::Register> &Regs = gdb::Registers(T->X64());
         size_t At = 0;
         for (size_t Index = 0; Index < Regs.size() && At + Regs[Index].Bits / 8 <= Bytes.size(); Index++) {
           S.WriteRegister(*T, Index, Bytes.data() + At);
           At += Regs[Index].Bits / 8;
         }
         return S.Reply("OK");
       }},
      {"p", false, true,
       [](GdbStub &S, gdb::Target *T, std::string_view P) {
         const std::vector<gdb::Register> &Regs = gdb::Registers(T->X64());
         uint64_t Number = 0;
         if (!gdb::ParseNumber(P.substr(1), Number) || Number >= Regs.size()) {
           return S.Reply("E01");
         }
         uint8_t Value[16];
         S.ReadRegister(*T, Number, Value);
         return S.Reply(gdb::ToHex(Value, Regs[Number].Bits / 8));
       }},
      {"P", false, true,
       [](GdbStub &S, gdb::Target *T, std::string_view P) {
         const std::vector<gdb::Register> &Regs = gdb::Registers(T->X64());
         std::string_view Rest = P.substr(1), Number;
         uint64_t Index = 0;
         std::vector<uint8_t> Bytes;
         if (!gdb::SplitAt(Rest, '=', Number) || !gdb::ParseNumber(Number, Index) || Index >= Regs.size() ||
             !gdb::FromHex(Rest, Bytes) || Bytes.size() != Regs[Index].Bits / 8) {
           return S.Reply("E01");
         }
         if (S.HistoryFull()) {
           return S.Reply("E1c");
         }
         S.WriteRegister(*T, Index, Bytes.data());
         return S.Reply("OK");
       }},
      {"m", false, true,
       [](GdbStub &S, gdb::Target *T, std::string_view P) {
         std::string_view Rest = P.substr(1), First;
         uint64_t Address = 0, Length = 0;
         if (!gdb::SplitAt(Rest, ',', First) || !gdb::ParseNumber(First, Address) || !gdb::ParseNumber(Rest, Length)) {
           return S.Reply("E01");
         }
         std::string Bytes = S.ReadMemory(*T, Address, std::min<uint64_t>(Length, kPacketSize / 2 - 16));
         return S.Reply(Bytes.empty() && Length != 0 ? "E14" : Bytes);
       }},
      {"M", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Store(*T, P); }},
      {"X", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Store(*T, P); }},
      // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the signal means
      // nothing to firmware and is dropped.
      {"c", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Go(*T, P); }},
      {"s", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Go(*T, P); }},
      {"C", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Go(*T, P); }},
      {"S", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Go(*T, P); }},
      {"vCont;", false, true,
       [](GdbStub &S, gdb::Target *, std::string_view P) {
         char Action = VContAction(P.substr(6));
         if (Action == 'c' || Action == 'C') {
           return S.Resume(Going::Continue);
         }
         if (Action == 's' || Action == 'S') {
           return S.Resume(Going::Step);
         }
         return S.Reply("E01");
       }},
      {"bs", true, true,
       [](GdbStub &S, gdb::Target *T, std::string_view) {
         S.Reverse(*T, true);
         return false;
       }},
      {"bc", true, true,
       [](GdbStub &S, gdb::Target *T, std::string_view) {
         S.Reverse(*T, false);
         return false;
       }},
      {"Z", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Point(*T, P); }},
      {"z", false, true, [](GdbStub &S, gdb::Target *T, std::string_view P) { return S.Point(*T, P); }},
  };
  std::string_view P = Packet;
  for (const Command &C : Table) {
    if (C.Whole ? P != C.Prefix : !StartsWith(P, C.Prefix)) {
      continue;
    }
    if (C.Stopped && T == nullptr) {
      // The run has ended: resuming hears the end again.
      bool Resumes = std::strchr("csCS", C.Prefix[0]) != nullptr || StartsWith(P, "vCont;");
      return Reply(Resumes ? StopReply : "E01");
    }
    return C.Run(*this, T, P);
  }
  return Reply(""); // not served
}

// A qXfer read of Document, named Annex: "ANNEX:OFFSET,LENGTH", answered in
// parts of at most half a packet.
bool GdbStub::Transfer(std::string_view Request, std::string_view Annex, const std::string &Document) {
  std::string_view Name, Offset;
  uint64_t Start = 0, Length = 0;
  if (!gdb::SplitAt(Request, ':', Name) || !gdb::SplitAt(Request, ',', Offset) || !gdb::ParseNumber(Offset, Start) ||
      !gdb::ParseNumber(Request, Length) || Name != Annex) {
    return Reply("E00");
  }
  if (Start >= Document.size()) {
    return Reply("l");
  }
  std::string Part = Document.substr(Start, std::min<uint64_t>(Length, kPacketSize / 2));
  return Reply((Start + Part.size() >= Document.size() ? "l" : "m") + Part);
}

bool GdbStub::Reply(const std::string &Text) {
  Link.Send(Text);
  return false;
}

bool GdbStub::Resume(Going How) {
  Mode = How;
  Waiting = true;
  return true;
}

bool GdbStub::Kill(gdb::Target *T, bool Lldb) {
  if (T == nullptr) {
    Reply(Lldb ? "OK" : StopReply); // the run has ended: nothing left to kill
    Drop();
    return false;
  }
  Reply(Lldb ? "OK" : "X09"); // gdb reads no answer to k; lldb wants to hear how the target ended
  Drop();
  throw Killed{};
}

bool GdbStub::Store(gdb::Target &T, std::string_view P) {
  // M ADDR,LENGTH:HEX or X ADDR,LENGTH:BINARY
  std::string_view Rest = P.substr(1), First, Size;
  uint64_t Address = 0, Length = 0;
  if (!gdb::SplitAt(Rest, ',', First) || !gdb::ParseNumber(First, Address) || !gdb::SplitAt(Rest, ':', Size) ||
      !gdb::ParseNumber(Size, Length)) {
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
  if (!WriteMemory(T, Address, Bytes)) {
    return Reply("E14");
  }
  Remember(true, Address, Bytes.data(), Bytes.size());
  return Reply("OK");
}

bool GdbStub::Go(gdb::Target &T, std::string_view P) {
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
    uint8_t Bytes[8];
    std::memcpy(Bytes, &Address, sizeof Bytes);
    WriteRegister(T, gdb::RegisterNumber(T.X64(), "pc"), Bytes);
  }
  return Resume(P[0] == 'c' || P[0] == 'C' ? Going::Continue : Going::Step);
}

bool GdbStub::Point(gdb::Target &T, std::string_view P) {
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
    // nothing is written into the image, in RAM or in flash. They are kept
    // apart for the stop reason (swbreak, hwbreak).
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
    return Reply(SetWatch(T, Type[0], Address, Kind, Insert) ? "OK" : "E01");
  }
  return Reply("");
}

void GdbStub::Reverse(gdb::Target &T, bool Step) {
  if (Now == 0) {
    // Nothing before the first instruction: the client hears that at once.
    StopReply = WithRegisters(T, gdb::StopText(gdb::kSigTrap, "replaylog:begin;"));
    Link.Send(StopReply);
    return;
  }
  if (Step) {
    Mode = Going::ReplayTo;
    Target = Now - 1;
    ReplayReply = gdb::StopText(gdb::kSigTrap);
  } else {
    Mode = Going::FindLast;
    Target = Now;
    Hit = false;
  }
  Waiting = true;
  // Through the nearest checkpoint (for a search, the one before now), else
  // from the start of the boot.
  GoBackTo(T.Processor(), Now - 1);
  throw Rewind{};
}

std::string GdbStub::ReadRegisters(gdb::Target &T) {
  std::string Out;
  const std::vector<gdb::Register> &Regs = gdb::Registers(T.X64());
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    uint8_t Value[16];
    ReadRegister(T, Index, Value);
    Out += gdb::ToHex(Value, Regs[Index].Bits / 8);
  }
  return Out;
}

void GdbStub::ReadRegister(gdb::Target &T, size_t Number, uint8_t *Bytes) {
  const gdb::Register &R = gdb::Registers(T.X64())[Number];
  T.ReadRegister(Number, Bytes);
  if (AtFault && R.Generic != nullptr && *R.Generic == 'p') {
    std::memcpy(Bytes, &LastPc, R.Bits / 8); // the faulting instruction (Faulted)
  }
}

void GdbStub::WriteRegister(gdb::Target &T, size_t Number, const uint8_t *Bytes) {
  const gdb::Register &R = gdb::Registers(T.X64())[Number];
  T.WriteRegister(Number, Bytes);
  Remember(false, Number, Bytes, R.Bits / 8);
}

std::string GdbStub::WithRegisters(gdb::Target &T, const std::string &Reply) {
  if (Reply.size() < 3 || Reply[0] != 'T') {
    return Reply;
  }
  // gdb and lldb read these without asking, numbered as the target
  // description numbers them.
  std::string Values;
  const std::vector<gdb::Register> &Regs = gdb::Registers(T.X64());
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    if (Regs[Index].Generic != nullptr && std::strcmp(Regs[Index].Generic, "flags") != 0) {
      uint8_t Value[16];
      ReadRegister(T, Index, Value);
      Values += gdb::HexByte((unsigned)Index) + ":" + gdb::ToHex(Value, Regs[Index].Bits / 8) + ";";
    }
  }
  return Reply.substr(0, 3) + Values + Reply.substr(3);
}

// Memory the processor has: board RAM, its image, its stack and service
// tables. Device windows are left out: a read there is a device access with
// effects on the board (a UART's receive buffer, a VPD poll).
std::string GdbStub::ReadMemory(gdb::Target &T, uint64_t Address, uint64_t Size) {
  std::string Out;
  for (uint64_t Index = 0; Index < Size; Index++) {
    const uint8_t *Byte = T.ReadableByte(Address + Index);
    if (Byte == nullptr) {
      break;
    }
    Out += gdb::ToHex(Byte, 1);
  }
  return Out;
}

// Writable memory only: the images' code and read-only data, and flash,
// stay as they are.
bool GdbStub::WriteMemory(gdb::Target &T, uint64_t Address, const std::vector<uint8_t> &Bytes) {
  if (Bytes.empty()) {
    return true;
  }
  uint8_t *Host = T.Writable(Address, Bytes.size());
  if (Host == nullptr) {
    return false;
  }
  std::memcpy(Host, Bytes.data(), Bytes.size());
  if (GuestCpu *Cpu = T.Processor()) {
    Cpu->CodeWritten(Address, Bytes.size()); // code translated from the old bytes is stale
  }
  return true;
}

bool GdbStub::SetWatch(gdb::Target &T, char Type, uint64_t Address, uint64_t Size, bool Insert) {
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
    GuestCpu *Cpu = T.Processor();
    if (Cpu != nullptr && Armed == Cpu) {
      Watches.back().Handle = Cpu->WatchData(Address, Size, Type != '2', Type != '3');
    } else if (Cpu != nullptr) {
      ArmWatches(*Cpu);
    }
  }
  return true;
}
} // namespace emu
