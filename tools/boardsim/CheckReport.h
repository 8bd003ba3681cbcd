// What `boardsim check` found, for CI systems: JUnit XML (one test case per
// board, one failure per expectation that did not hold, with what the file
// expects and what the boot showed; an error for a bad board file; how the
// boot ended, with the halt code or the image fault) and the same as JSON.
// Both are renderings of the check's results, nothing more.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct CheckResult {
  enum class Outcome { Passed, Failed, Bad } How = Outcome::Passed;
  std::string Board; // the file as given
  std::string Note;  // a board without expectations: what it was held to; Bad: why the file is bad
  struct Failure {
    unsigned Boot = 0; // 0 for the run as a whole
    std::string What, Expected, Seen;
  };
  std::vector<Failure> Failures;

  // How the run ended: its last boot (none for a bad board file).
  struct Ending {
    unsigned Boot = 0; // the last boot's number: the count of boots
    std::string How;   // "completed", "reset", "halted", "dead loop", "image fault"
    std::optional<uint64_t> HaltCode;
    // An image fault: what the image did (a hang names the rule that
    // stopped it), the instruction's address and, from the linker map,
    // its function (empty when unknown); the data address of a memory
    // fault (0 when there is none). A dead loop of the images: the address
    // the processor parked at, and its function.
    std::string Fault, Function;
    uint64_t Address = 0, DataAddress = 0;
  };
  std::optional<Ending> Ended;
  // Bad: what was bad, as the reports name it.
  std::string BadKind = "bad board file";
};

// "boot 1 ended: halted with code 0x90869", "boot 1 ended: image fault: ...".
std::string EndingText(const CheckResult::Ending &E);

// "1 passed, 1 failed": the closing line of the text report, with ", N bad"
// after it when board files were bad (counted apart from the failed).
std::string CheckSummary(const std::vector<CheckResult> &Results);

// Suite is the name CI shows for the run: "boardsim check" and how it booted.
std::string JunitXml(const std::string &Suite, const std::vector<CheckResult> &Results);
nlohmann::json CheckJson(const std::string &Suite, const std::vector<CheckResult> &Results);

// A report file that cannot be written.
struct OutputFileError {
  std::string Path, Why;
};
// Writes Text to Path, whole or not at all; throws OutputFileError.
void WriteOutputFile(const std::string &Path, const std::string &Text);

} // namespace boardsim
