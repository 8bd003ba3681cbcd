// JUnit XML and JSON of a check.
#include "CheckReport.h"
#include "HexText.h"
#include "XmlText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace boardsim {

namespace {

using text::Hex;
using text::Xml;

// A failure of the run as a whole (Boot 0) has no prefix; others read like "boot 3: what".
std::string Where(const CheckResult::Failure &F) {
  return F.Boot == 0 ? F.What : "boot " + std::to_string(F.Boot) + ": " + F.What;
}

// Each match adds the bool as 1.
unsigned Count(const std::vector<CheckResult> &Results, CheckResult::Outcome How) {
  unsigned N = 0;
  for (const CheckResult &R : Results) {
    N += R.How == How;
  }
  return N;
}

// What a test case's output shows: the note, then how the boot ended.
std::string Output(const CheckResult &R) {
  // Empty when there is neither a note nor an ending; JunitXml then writes a self-closing test
  // case.
  std::string Text = R.Note;
  if (R.Ended) {
    Text += (Text.empty() ? "" : "\n") + EndingText(*R.Ended);
  }
  return Text;
}

} // namespace

// With Boot 2, How "halted" and a halt code, this gives "boot 2 ended: halted with code " followed
// by the code in hex.
std::string EndingText(const CheckResult::Ending &E) {
  std::string Text = "boot " + std::to_string(E.Boot) + " ended: " + E.How;
  if (E.HaltCode) {
    Text += " with code " + Hex(*E.HaltCode);
  }
  // A dead-loop address of 0 means none is known, so no place is shown.
  if (E.How == "dead loop" && E.Address != 0) {
    // The images: where the processor parked.
    Text += " (at " + Hex(E.Address) + (E.Function.empty() ? "" : ", " + E.Function) + ")";
  }
  if (!E.Fault.empty()) {
    Text += ": " + E.Fault;
    // Most faults name their place; a hang names only the rule that stopped it.
    if (E.Fault.find(Hex(E.Address)) == std::string::npos) {
      Text += " (at " + Hex(E.Address) + (E.Function.empty() ? "" : ", " + E.Function) + ")";
    }
  }
  return Text;
}

std::string CheckSummary(const std::vector<CheckResult> &Results) {
  unsigned Bad = Count(Results, CheckResult::Outcome::Bad);
  return std::to_string(Count(Results, CheckResult::Outcome::Passed)) + " passed, " +
         std::to_string(Count(Results, CheckResult::Outcome::Failed)) + " failed" +
         (Bad == 0 ? "" : ", " + std::to_string(Bad) + " bad");
}

// The same counts go on both testsuites and testsuite: failures counts Failed results and errors
// counts Bad ones. Every name and text passes through Xml escaping.
std::string JunitXml(const std::string &Suite, const std::vector<CheckResult> &Results) {
  std::ostringstream Out;
  std::string Counts = " tests=\"" + std::to_string(Results.size()) + "\" failures=\"" +
                       std::to_string(Count(Results, CheckResult::Outcome::Failed)) + "\" errors=\"" +
                       std::to_string(Count(Results, CheckResult::Outcome::Bad)) + "\"";
  Out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Out << "<testsuites name=\"" << Xml(Suite) << "\"" << Counts << ">\n";
  Out << "  <testsuite name=\"" << Xml(Suite) << "\"" << Counts << " skipped=\"0\">\n";
  for (const CheckResult &R : Results) {
    Out << "    <testcase classname=\"" << Xml(Suite) << "\" name=\"" << Xml(R.Board) << "\"";
    std::string Shown = Output(R);
    if (Shown.empty()) {
      Out << "/>\n";
      continue;
    }
    Out << ">\n";
    if (R.How == CheckResult::Outcome::Bad) {
      Out << "      <error type=\"" << Xml(R.BadKind) << "\" message=\"" << Xml(R.Note) << "\"/>\n";
    }
    // The ending is appended to each failure's body, so every failure read alone still shows how
    // the boot ended.
    std::string Ending = R.Ended ? "\n" + EndingText(*R.Ended) : "";
    for (const CheckResult::Failure &F : R.Failures) {
      Out << "      <failure type=\"expectation\" message=\"" << Xml(Where(F)) << ": expected " << Xml(F.Expected)
          << ", seen " << Xml(F.Seen) << "\">"
          << Xml(Where(F) + "\nexpected " + F.Expected + "\nseen     " + F.Seen + Ending) << "</failure>\n";
    }
    if (R.How != CheckResult::Outcome::Bad) {
      Out << "      <system-out>" << Xml(Shown) << "</system-out>\n";
    }
    Out << "    </testcase>\n";
  }
  Out << "  </testsuite>\n</testsuites>\n";
  return Out.str();
}

nlohmann::json CheckJson(const std::string &Suite, const std::vector<CheckResult> &Results) {
  nlohmann::json Boards = nlohmann::json::array();
  for (const CheckResult &R : Results) {
    // A Bad result is named by its BadKind, such as "bad board file" or "bad image", rather than
    // one fixed word.
    std::string How = R.How == CheckResult::Outcome::Passed ? "passed"
                      : R.How == CheckResult::Outcome::Failed ? "failed"
                                                              : R.BadKind;
    nlohmann::json Failures = nlohmann::json::array();
    for (const CheckResult::Failure &F : R.Failures) {
      // An expectation of the run as a whole (the count of boots) is of no
      // one boot.
      nlohmann::json Boot = F.Boot == 0 ? nlohmann::json() : nlohmann::json(F.Boot);
      Failures.push_back({{"boot", Boot}, {"what", F.What}, {"expected", F.Expected}, {"seen", F.Seen}});
    }
    nlohmann::json Board = {{"board", R.Board}, {"result", How}, {"failures", Failures}};
    if (!R.Note.empty()) {
      Board["note"] = R.Note;
    }
    if (R.Ended) {
      const CheckResult::Ending &E = *R.Ended;
      nlohmann::json Ended = {{"boot", E.Boot}, {"how", E.How}, {"text", EndingText(E)}};
      // Numbers are JSON numbers, as in the trace (`run --json`); the text
      // shows them in hexadecimal.
      if (E.HaltCode) {
        Ended["haltCode"] = *E.HaltCode;
      }
      if (E.How == "dead loop" && E.Address != 0) {
        Ended["address"] = E.Address;
        if (!E.Function.empty()) {
          Ended["function"] = E.Function;
        }
      }
      if (!E.Fault.empty()) {
        Ended["fault"] = {{"what", E.Fault}, {"address", E.Address}};
        if (!E.Function.empty()) {
          Ended["fault"]["function"] = E.Function;
        }
        if (E.DataAddress != 0) {
          Ended["fault"]["dataAddress"] = E.DataAddress;
        }
      }
      Board["ended"] = Ended;
    }
    Boards.push_back(Board);
  }
  return {{"suite", Suite},
          {"passed", Count(Results, CheckResult::Outcome::Passed)},
          {"failed", Count(Results, CheckResult::Outcome::Failed)},
          {"bad", Count(Results, CheckResult::Outcome::Bad)},
          {"boards", Boards}};
}

// The text goes to Path.partial first, and Path is touched only by the rename after a successful
// flush. On either failure the temporary file is removed and OutputFileError carries
// strerror(errno).
void WriteOutputFile(const std::string &Path, const std::string &Text) {
  std::string Temporary = Path + ".partial";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out << Text;
    // The flush makes a write error show in the stream state here, before the check.
    Out.flush();
    if (!Out) {
      std::string Why = std::strerror(errno);
      std::remove(Temporary.c_str());
      throw OutputFileError{Path, Why};
    }
  }
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    std::string Why = std::strerror(errno);
    std::remove(Temporary.c_str());
    throw OutputFileError{Path, Why};
  }
}

} // namespace boardsim
