// What boardsim prints of a run: the readable boot log (headings per phase,
// one line per event with its virtual time, a summary after each boot) and
// the JSON trace for tools.
#pragma once

#include "Boot.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct LogLine {
  enum class Style { Title, Boot, Phase, Event, Alert, Good, Bad, Summary } Kind;
  std::string Text;
  const sim::Event *Source = nullptr; // the event the line shows, if it shows one
};

struct LogOptions {
  // Reads, device-memory stores (sim::IsDetail) and every byte sent to a
  // debug channel too, with each text's exact bytes.
  bool Verbose = false;
  // With Verbose: a run of repeated accesses as one line per access, each
  // with its own time, instead of one line with the count.
  bool EachAccess = false;
  // No time column (and no boot times), for comparing runs whose timing
  // differs.
  bool NoTime = false;
  // For comparing two runs (two boards, or one board the host way and with
  // the images): events as sim/Reconcile.h reconciles them, so that
  // addresses outside board RAM and PEI pointer widths do not count.
  bool Comparable = false;
};

std::vector<LogLine> ReadableLog(const BoardSource &Source, const BootRun &Run, const LogOptions &Options);
// The lines of one board's events as the log shows them, the time column
// Width wide (8 for runs shorter than 10 s): the log's body, and what the
// debugger's monitor trace prints.
void AddEventLines(const sim::Board &B, const LogOptions &Options, int Width, std::vector<LogLine> &Out);
std::vector<std::string> PlainLines(const std::vector<LogLine> &Lines);

// Terminal colours: "auto" colours a terminal unless NO_COLOR is set or
// TERM is dumb;
// "always" and "never" decide outright.
bool UseColour(const std::string &When, int Fd);
std::string Paint(LogLine::Style Kind, const std::string &Text, bool Colour);
void PrintLog(std::ostream &Out, const std::vector<LogLine> &Lines, bool Colour);

// The trace as JSON (docs/trace-format.md); kTraceSchema changes whenever a
// field changes meaning or goes away.
constexpr unsigned kTraceSchema = 1;
nlohmann::json TraceJson(const BoardSource &Source, const BootRun &Run, bool Verbose);

} // namespace boardsim
