// The readable boot log and the JSON trace.
#include "Log.h"
#include "HexText.h"

#include "sim/Board.h"
#include "sim/Reconcile.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace boardsim {

namespace {

std::string TimeText(uint64_t Us) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%8.3f ms", Us / 1000.0);
  return Buffer;
}

using text::Hex;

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

std::string EndText(const sim::BootRecord &Boot) {
  std::string Text = sim::EndName(Boot.How);
  if (Boot.Halt) {
    Text += " with code " + Hex(Boot.Halt->Code);
  }
  return Text;
}

} // namespace

std::vector<LogLine> ReadableLog(const BoardSource &Source, const BootRun &Run, const LogOptions &Options) {
  const sim::BoardDescription &D = Source.Description;
  std::vector<LogLine> Out;
  Out.push_back({LogLine::Style::Title, "Board: " + (D.Name.empty() ? std::string("(unnamed)") : D.Name)});
  if (!D.Summary.empty()) {
    Out.push_back({LogLine::Style::Title, "       " + D.Summary});
  }
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::BootRecord &Boot = Run.Boots[Index];
    const sim::Board &B = *Run.Boards[Index];
    Out.push_back({LogLine::Style::Boot, ""});
    Out.push_back({LogLine::Style::Boot, "=== Boot " + std::to_string(Boot.Number) + " ==="});
    for (const sim::Event &E : B.Log.All()) {
      if (!Options.Verbose && sim::IsDetail(E.Kind)) {
        continue;
      }
      if (E.Kind == sim::EventKind::Phase) {
        Out.push_back({LogLine::Style::Phase, "== " + E.Text + " =="});
        continue;
      }
      bool Alert = E.Kind == sim::EventKind::Halt || E.Kind == sim::EventKind::Reset;
      std::string Line = sim::Describe(Options.Comparable ? sim::Reconciled(E, B) : E);
      Out.push_back({Alert ? LogLine::Style::Alert : LogLine::Style::Event, TimeText(E.TimeUs) + "  " + Line, &E});
    }
    bool Completed = Boot.How == sim::BootRecord::End::Completed;
    Out.push_back({Completed ? LogLine::Style::Good : LogLine::Style::Bad,
                   "--- boot " + std::to_string(Boot.Number) + " ended: " + EndText(Boot) + " after " +
                       TimeText(Boot.TimeUs) + " of virtual time"});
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
    for (const sim::Event &E : Run.Boards[Index]->Log.All()) {
      if (!Verbose && sim::IsDetail(E.Kind)) {
        continue;
      }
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
      Json["trace"].push_back(J);
    }
    Out["boots"].push_back(Json);
  }
  return Out;
}

} // namespace boardsim
