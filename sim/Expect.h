// Expectations of a board file: what a boot must show (how it ended, token
// values, Setup items hidden, MAC lists, CMOS, debug text, the SMM message,
// lines of the log). The `expect` section is checked when the board file is
// read; after a run, CheckExpectations compares it with the boots and says,
// for each expectation that failed, what was expected and what was seen.
#pragma once

#include "sim/Description.h"
#include "sim/Runner.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Board;

// What one boot must show. Each part is optional; a part left out is not
// checked.
struct BootExpectation {
  std::optional<BootRecord::End> End;
  std::optional<uint64_t> HaltCode;

  struct Token {
    std::string Key; // as the file wrote it ("PcdBoardId", "0x244")
    uint64_t Number = 0;
    uint64_t Value = 0;
  };
  std::vector<Token> Tokens;

  std::optional<std::vector<uint64_t>> HiddenItems;

  // A MAC list: its bytes, or untouched (the firmware left the caller's
  // buffer as it was).
  struct MacList {
    bool Untouched = false;
    std::vector<uint8_t> Bytes;
  };
  std::optional<MacList> MacListA, MacListB;

  std::map<uint8_t, uint8_t> Cmos;
  std::map<std::string, std::vector<std::string>> DebugText; // channel to texts

  // Fields of the last SMM message of the boot (the S3 save message).
  struct SmmMessage {
    std::optional<uint64_t> Size;
    std::optional<EFI_GUID> Guid;
    std::optional<uint64_t> Length, Request, Record;
    std::optional<uint64_t> RecordToken; // Record names a token: its value at the end of the boot
    std::string RecordKey;
  };
  std::optional<SmmMessage> Smm;

  std::vector<std::string> Log;    // texts of lines that must appear, in this order
  std::vector<std::string> Absent; // texts no line may contain
};

struct Expectations {
  // An object in the file speaks of the last boot; an array of one object
  // per boot also fixes how many boots there are.
  bool PerBoot = false;
  std::vector<BootExpectation> Boots;
};

struct ExpectFailure {
  unsigned Boot = 0;    // the boot's number; 0 for the run as a whole
  std::string What;     // which expectation ("tokens.PcdBoardId")
  std::string Expected; // what the file says
  std::string Seen;     // what the boot showed
};

// The section parser of the board format: checks the whole `expect` section
// when the file is read, so that a bad expectation stops the file like any
// other error.
void ParseExpectSection(const JsonReader &R, const nlohmann::json &Node, const std::string &Path,
                        BoardDescription &D);

// The expectations of a board whose file was read with ParseBoardDescription
// (which has already checked them), or nothing when the file has none.
std::optional<Expectations> ExpectationsOf(const BoardDescription &D);

// The lines of one boot's readable log, without time: every event that is not
// a detail (IsDetail), as Describe writes it. `log` and `absent` look here.
std::vector<std::string> LogLines(const Board &B);
std::vector<const Event *> LogEvents(const Board &B);

// The number a failure gives the log line of an event. Without one, lines
// are counted among the boot's event lines; boardsim passes the line's
// number in what `boardsim run` prints.
using LineNumbering = std::function<size_t(const Event &)>;

std::vector<ExpectFailure> CheckExpectations(const Expectations &E, const std::vector<BootRecord> &Boots,
                                             const std::vector<const Board *> &Boards,
                                             const LineNumbering &LineNumber = {});
std::vector<ExpectFailure> CheckExpectations(const Expectations &E, const std::vector<BootRecord> &Boots,
                                             const std::vector<std::unique_ptr<Board>> &Boards,
                                             const LineNumbering &LineNumber = {});

} // namespace sim
