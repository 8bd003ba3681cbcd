// The readable boot log and the JSON trace.
#include "Log.h"
#include "HexText.h"

#include "sim/Board.h"
#include "sim/DebugBoard.h"
#include "sim/Reconcile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace boardsim {

namespace {

// Milliseconds with three decimals, right-aligned in Width characters.
std::string TimeText(uint64_t Us, int Width = 8) {
  char Buffer[48];
  std::snprintf(Buffer, sizeof Buffer, "%*llu.%03u ms", Width > 4 ? Width - 4 : 1, (unsigned long long)(Us / 1000),
                (unsigned)(Us % 1000));
  return Buffer;
}

using text::Hex;

// The width of the time column: wide enough for the latest time of the run,
// so that the column stays aligned however long the boots take.
int TimeWidth(const BootRun &Run) {
  uint64_t Latest = 0;
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    Latest = std::max(Latest, Run.Boots[Index].TimeUs);
    for (const sim::Event &E : Run.Boards[Index]->Log.All()) {
      Latest = std::max(Latest, E.LastTimeUs);
    }
  }
  return std::max<int>(8, (int)std::to_string(Latest / 1000).size() + 4);
}

// Which events the quiet log leaves out: the details (reads, device-memory
// stores), and the bytes that a debug channel assembles into a line of text
// that the log shows anyway: each byte written to the UART's transmitter and
// each post code of a text frame. Post codes outside a frame stay, as codes.
std::vector<bool> QuietlyLeftOut(const sim::Board &B) {
  const std::vector<sim::Event> &Events = B.Log.All();
  std::vector<bool> Out(Events.size(), false);
  for (size_t Index = 0; Index < Events.size(); Index++) {
    const sim::Event &E = Events[Index];
    if (sim::IsDetail(E.Kind)) {
      Out[Index] = true;
    } else if (E.Kind == sim::EventKind::PortWrite && B.Debug && E.Width == 1 && E.A == B.Debug->IoUart.Base) {
      Out[Index] = true;
    } else if (E.Kind == sim::EventKind::DebugText && E.Text.rfind("post code ", 0) == 0) {
      // The frame just before its text: end marker, bytes, start marker.
      size_t At = Index;
      auto PostCodeAt = [&](size_t Position, unsigned Width) {
        return Events[Position].Kind == sim::EventKind::PostCode && Events[Position].Width == Width;
      };
      if (At == 0 || !PostCodeAt(At - 1, 4)) {
        continue;
      }
      uint64_t Port = Events[At - 1].A;
      size_t First = At - 1;
      while (First > 0 && PostCodeAt(First - 1, 1) && Events[First - 1].A == Port) {
        First--;
      }
      if (First > 0 && PostCodeAt(First - 1, 4) && Events[First - 1].A == Port) {
        for (size_t Part = First - 1; Part < At; Part++) {
          Out[Part] = true;
        }
      }
    }
  }
  return Out;
}

// A debug channel that gave up on its UART: a run of line-status reads (the
// same value read again and again: the transmitter was not ready) after
// which the channel polled that register no more. A wait that succeeds ends
// with a read of another value (the ready bit set) and is no such run. The
// quiet log leaves reads out, so it says here, once per message lost, which
// channel gave up and after how many polls.
std::optional<std::string> GaveUp(const sim::Board &B, const std::vector<sim::Event> &Events, size_t At) {
  const sim::Event &E = Events[At];
  if (!B.Debug || E.Count < 2) {
    return std::nullopt;
  }
  const sim::Uart16550 *Uart = nullptr;
  for (const sim::Uart16550 *U : {&B.Debug->IoUart, &B.Debug->MmioUart}) {
    bool Io = U == &B.Debug->IoUart;
    sim::EventKind Read = Io ? sim::EventKind::PortRead : sim::EventKind::MmioRead;
    if (E.Kind == Read && (Io || U->Base != 0) && E.A == U->Base + sim::Uart16550::kLsr * U->Stride) {
      Uart = U;
    }
  }
  if (Uart == nullptr) {
    return std::nullopt;
  }
  if (At + 1 < Events.size() && Events[At + 1].Kind == E.Kind && Events[At + 1].A == E.A) {
    return std::nullopt; // still polling: the next read is the one that found it ready
  }
  return "[" + Uart->Name + "] gave up: the transmitter was not ready in " + std::to_string(E.Count) +
         " line-status polls (" + Hex(E.Value) + "): text lost";
}

// A line of debug text without the bytes that end it (LF, CR LF, or the CR
// CR LF of the serial channel, which turns each LF of a message into CR LF):
// in the quiet log every channel's line ends the same way, at the end of the
// log line.
sim::Event WithoutLineEnd(sim::Event E) {
  if (!E.Bytes.empty() && E.Bytes.back() == '\n') {
    E.Bytes.pop_back();
    while (!E.Bytes.empty() && E.Bytes.back() == '\r') {
      E.Bytes.pop_back();
    }
  }
  return E;
}

// The short account after each boot: tokens written, Setup items hidden, MAC
// lists.
void AddBootSummary(const sim::Board &B, std::vector<LogLine> &Out) {
  std::vector<uint64_t> Order;
  std::map<uint64_t, uint64_t> Tokens;
  std::string Items;
  unsigned ItemCount = 0;
  std::map<std::string, const sim::Event *> MacLists; // "list A", "list B"
  for (const sim::Event &E : B.Log.All()) {
    if (E.Kind == sim::EventKind::TokenWrite) {
      if (Tokens.count(E.A) == 0) {
        Order.push_back(E.A);
      }
      Tokens[E.A] = E.Value;
    } else if (E.Kind == sim::EventKind::SetupItemHidden) {
      Items += (Items.empty() ? "" : ", ") + std::to_string(E.Value);
      ItemCount++;
    } else if (E.Kind == sim::EventKind::MacList) {
      MacLists[E.Text.substr(0, 6)] = &E;
    }
  }
  std::string Written;
  for (uint64_t Token : Order) {
    Written += (Written.empty() ? "" : ", ") + std::to_string(Token) + " = " + Hex(Tokens[Token]);
  }
  Out.push_back({LogLine::Style::Summary, "    tokens written: " + (Written.empty() ? "none" : Written)});
  Out.push_back({LogLine::Style::Summary,
                 "    Setup items hidden: " +
                     (Items.empty() ? "none" : Items + " (" + std::to_string(ItemCount) + " calls)")});
  if (MacLists.empty()) {
    Out.push_back({LogLine::Style::Summary, "    MAC lists: not asked for"});
  }
  for (const auto &[Name, E] : MacLists) {
    Out.push_back({LogLine::Style::Summary, "    MAC " + sim::Describe(*E)});
  }
}

// Where is the board's: the images name the address of a dead loop, which
// host-compiled firmware has not (a log to compare leaves it out).
std::string EndText(const sim::BootRecord &Boot, const sim::Board &Where, bool Comparable) {
  std::string Text = sim::EndName(Boot.How);
  if (Boot.Halt) {
    Text += " with code " + Hex(Boot.Halt->Code);
  }
  if (Boot.How == sim::BootRecord::End::DeadLoop && Where.DeadLoopAt && !Comparable) {
    Text += " at " + Hex(*Where.DeadLoopAt);
  }
  return Text;
}

} // namespace

void AddEventLines(const sim::Board &B, const LogOptions &Options, int Width, std::vector<LogLine> &Out) {
  const std::vector<sim::Event> &Events = B.Log.All();
  std::vector<bool> LeftOut = Options.Verbose ? std::vector<bool>(Events.size(), false) : QuietlyLeftOut(B);
  for (size_t At = 0; At < Events.size(); At++) {
    const sim::Event &E = Events[At];
    if (LeftOut[At]) {
      if (std::optional<std::string> Lost = Options.Verbose ? std::nullopt : GaveUp(B, Events, At)) {
        Out.push_back({LogLine::Style::Alert, Options.NoTime ? *Lost : TimeText(E.LastTimeUs, Width) + "  " + *Lost, &E});
      }
      continue;
    }
    if (E.Kind == sim::EventKind::Phase) {
      Out.push_back({LogLine::Style::Phase, "== " + E.Text + " =="});
      continue;
    }
    bool Alert = E.Kind == sim::EventKind::Halt || E.Kind == sim::EventKind::Reset;
    LogLine::Style Kind = Alert ? LogLine::Style::Alert : LogLine::Style::Event;
    sim::Event Shown = Options.Comparable ? sim::Reconciled(E, B) : sim::WithStableAddresses(E, B);
    if (!Options.Verbose && E.Kind == sim::EventKind::DebugText) {
      Shown = WithoutLineEnd(std::move(Shown));
    }
    auto Add = [&](uint64_t Us, const std::string &Line) {
      Out.push_back({Kind, Options.NoTime ? Line : TimeText(Us, Width) + "  " + Line, &E});
    };
    if (E.Count > 1 && Options.EachAccess) {
      for (uint64_t Access = 0; Access < E.Count; Access++) {
        Add(E.TimeOf(Access), sim::DescribeOne(Shown));
      }
    } else if (E.Count > 1) {
      std::string Last = E.LastTimeUs == E.TimeUs || Options.NoTime ? "" : ", the last at " + TimeText(E.LastTimeUs, 0);
      Add(E.TimeUs, sim::DescribeOne(Shown) + " (x" + std::to_string(E.Count) + Last + ")");
    } else {
      Add(E.TimeUs, sim::Describe(Shown));
    }
  }
}

std::vector<LogLine> ReadableLog(const BoardSource &Source, const BootRun &Run, const LogOptions &Options) {
  const sim::BoardDescription &D = Source.Description;
  std::vector<LogLine> Out;
  Out.push_back({LogLine::Style::Title, "Board: " + (D.Name.empty() ? std::string("(unnamed)") : D.Name)});
  if (!D.Summary.empty()) {
    Out.push_back({LogLine::Style::Title, "       " + D.Summary});
  }
  int Width = TimeWidth(Run);
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::BootRecord &Boot = Run.Boots[Index];
    const sim::Board &B = *Run.Boards[Index];
    Out.push_back({LogLine::Style::Boot, ""});
    Out.push_back({LogLine::Style::Boot, "=== Boot " + std::to_string(Boot.Number) + " ==="});
    AddEventLines(B, Options, Width, Out);
    bool Completed = Boot.How == sim::BootRecord::End::Completed;
    Out.push_back({Completed ? LogLine::Style::Good : LogLine::Style::Bad,
                   "--- boot " + std::to_string(Boot.Number) + " ended: " + EndText(Boot, B, Options.Comparable) +
                       (Options.NoTime ? "" : " after " + TimeText(Boot.TimeUs, 0) + " of virtual time")});
    AddBootSummary(B, Out);
  }
  if (!Run.Boots.empty() && Run.Boots.back().How == sim::BootRecord::End::Reset) {
    Out.push_back({LogLine::Style::Bad, ""});
    Out.push_back({LogLine::Style::Bad, "Stopped after " + std::to_string(Run.Boots.size()) +
                                            " boots that all ended in a reset (maxBoots)."});
  }
  return Out;
}

std::vector<std::string> PlainLines(const std::vector<LogLine> &Lines) {
  std::vector<std::string> Out;
  for (const LogLine &Line : Lines) {
    Out.push_back(Line.Text);
  }
  return Out;
}

bool UseColour(const std::string &When, int Fd) {
  if (When == "always" || When == "never") {
    return When == "always";
  }
  const char *NoColour = std::getenv("NO_COLOR");
  const char *Terminal = std::getenv("TERM");
  bool Dumb = Terminal != nullptr && std::strcmp(Terminal, "dumb") == 0;
  return isatty(Fd) && !Dumb && (NoColour == nullptr || NoColour[0] == '\0');
}

std::string Paint(LogLine::Style Kind, const std::string &Text, bool Colour) {
  const char *Code = nullptr;
  switch (Kind) {
  case LogLine::Style::Title: Code = "1"; break;
  case LogLine::Style::Boot: Code = "1;36"; break;
  case LogLine::Style::Phase: Code = "1;34"; break;
  case LogLine::Style::Alert: Code = "1;33"; break;
  case LogLine::Style::Good: Code = "32"; break;
  case LogLine::Style::Bad: Code = "1;31"; break;
  case LogLine::Style::Summary: Code = "2"; break;
  case LogLine::Style::Event: break;
  }
  if (!Colour || Code == nullptr || Text.empty()) {
    return Text;
  }
  return std::string("\033[") + Code + "m" + Text + "\033[0m";
}

void PrintLog(std::ostream &Out, const std::vector<LogLine> &Lines, bool Colour) {
  for (const LogLine &Line : Lines) {
    Out << Paint(Line.Kind, Line.Text, Colour) << "\n";
  }
}

nlohmann::json TraceJson(const BoardSource &Source, const BootRun &Run, bool Verbose) {
  nlohmann::json Out = {{"schema", kTraceSchema},
                        {"board", Source.Description.Name},
                        {"file", Source.Label},
                        {"boots", nlohmann::json::array()}};
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::BootRecord &Boot = Run.Boots[Index];
    nlohmann::json Json = {{"number", Boot.Number},
                           {"end", sim::EndName(Boot.How)},
                           {"timeUs", Boot.TimeUs},
                           {"trace", nlohmann::json::array()}};
    if (Boot.Halt) {
      Json["haltCode"] = Boot.Halt->Code;
      Json["haltDisplay"] = Boot.Halt->Display;
    }
    const sim::Board &B = *Run.Boards[Index];
    for (const sim::Event &Recorded : B.Log.All()) {
      if (!Verbose && sim::IsDetail(Recorded.Kind)) {
        continue;
      }
      sim::Event E = sim::WithStableAddresses(Recorded, B);
      nlohmann::json J = {{"kind", sim::EventKindName(E.Kind)}, {"timeUs", E.TimeUs}, {"text", sim::Describe(E)}};
      J["a"] = E.A;
      J["b"] = E.B;
      J["value"] = E.Value;
      if (E.Width != 0) {
        J["width"] = E.Width * 8;
      }
      if (!E.Bytes.empty()) {
        J["bytes"] = E.Bytes;
      }
      if (!E.Text.empty()) {
        J["detail"] = E.Text;
      }
      if (E.Count > 1) {
        J["count"] = E.Count;
        J["lastTimeUs"] = E.LastTimeUs;
      }
      Json["trace"].push_back(J);
    }
    Out["boots"].push_back(Json);
  }
  return Out;
}

} // namespace boardsim
