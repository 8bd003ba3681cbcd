// The stub's monitor commands (qRcmd): what gdb's "monitor" and lldb's
// "process plugin packet monitor" ask of the board, beyond the processor.
#include "emu/GdbStub.h"
#include "sim/Board.h"

#include <cstdio>

namespace emu {

// Command is everything before the first space, and Argument starts at the next non-space: "trace
// 5" gives "trace" and "5". Spaces after the argument stay, so "trace 5 " fails the digit check
// below.
std::string GdbStub::Monitor(gdb::Target *T, const std::string &Line) {
  std::string Command = Line, Argument;
  if (size_t Space = Line.find(' '); Space != std::string::npos) {
    Command = Line.substr(0, Space);
    Argument = Line.substr(Line.find_first_not_of(' ', Space) == std::string::npos ? Line.size()
                                                                                   : Line.find_first_not_of(' ', Space));
  }
  const sim::Board *B = T != nullptr ? T->Board() : nullptr;
  // fault, help and symbols need no board, so they still answer after the run has ended (T null).
  if (Command == "fault") {
    return LastFault.empty() ? "no fault so far\n" : LastFault + "\n";
  }
  if (Command == "help" || Command.empty()) {
    return "monitor trace [N]  the last N events of the boot so far (20), as the log shows them\n"
           "monitor time       virtual time of the boot\n"
           "monitor board      board, boot number, phase and instruction count\n"
           "monitor fault      the last image fault\n"
           "monitor symbols    the gdb commands that load the image's and the board's symbols where they run\n";
  }
  if (Command == "symbols") {
    return "add-symbol-file " + Twin + " -o 0x" + gdb::HexNumber(ImageOffset) + "\n" + "add-symbol-file " + BoardFile +
           " -o 0x" + gdb::HexNumber(BoardOffset) + "\n";
  }
  if (B == nullptr) {
    return "the run has ended\n";
  }
  // For example, TimeUs 1234567 gives "1234.567 ms of virtual time (1234567 us)".
  if (Command == "time") {
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.3f ms of virtual time (%llu us)\n", B->TimeUs() / 1000.0,
                  (unsigned long long)B->TimeUs());
    return Text;
  }
  if (Command == "board") {
    std::string Phase = "(none yet)";
    // Scans the whole log on each call, and the last Phase event wins.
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
    // Digits only and at most 9 of them, so stoull can neither throw nor overflow.
    if (!Argument.empty() && (Argument.find_first_not_of("0123456789") != std::string::npos || Argument.size() > 9)) {
      return "monitor trace wants a count of events\n";
    }
    if (!Argument.empty()) {
      Count = std::stoull(Argument);
    }
    // TraceLines is a callable that may hold nothing.
    if (!TraceLines) {
      return "this program keeps no log\n";
    }
    // The last Count lines of the log so far.
    std::vector<std::string> Log = TraceLines(*B);
    std::string Out;
    // With 50 lines and Count 20 this starts at index 30. With Count at or above the size it
    // starts at 0.
    for (size_t Index = Log.size() > Count ? Log.size() - Count : 0; Index < Log.size(); Index++) {
      Out += Log[Index] + "\n";
    }
    // With trace 0 and a non-empty log the answer is empty, which the qRcmd handler sends as "OK".
    return Log.empty() ? "no events yet\n" : Out; // trace 0: no lines
  }
  return "unknown monitor command \"" + Line + "\"; monitor help lists them\n";
}

} // namespace emu
