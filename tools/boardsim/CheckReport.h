// What `boardsim check` found, for CI systems: JUnit XML (one test case per
// board, one failure per expectation that did not hold, with what the file
// expects and what the boot showed; an error for a bad board file) and the
// same as JSON. Both are renderings of the check's results, nothing more.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace boardsim {

struct CheckResult {
  enum class Outcome { Passed, Failed, Bad } How = Outcome::Passed;
  std::string Board; // the file as given
  std::string Note;  // Passed: "no expectations: the boot completed" or empty; Bad: why the file is bad
  struct Failure {
    unsigned Boot = 0; // 0 for the run as a whole
    std::string What, Expected, Seen;
  };
  std::vector<Failure> Failures;
};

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
