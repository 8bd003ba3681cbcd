// The JSON trace: every event kind the code can emit is documented in
// docs/trace-format.md, and the trace carries the schema version it follows.
#include "Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// Each kind's name must be unique and appear as a table cell "| `name` |" in the document, which
// must also say "Now" followed by kTraceSchema.
TEST(TraceFormat, EveryEventKindHasARowInTheDocument) {
  std::ifstream In(std::string(DOCS_DIR) + "/trace-format.md");
  ASSERT_TRUE(In) << "docs/trace-format.md";
  std::stringstream Doc;
  Doc << In.rdbuf();
  std::set<std::string> Names;
  for (sim::EventKind Kind : sim::kAllEventKinds) {
    std::string Name = sim::EventKindName(Kind);
    EXPECT_TRUE(Names.insert(Name).second) << Name << " names two kinds";
    EXPECT_NE(Doc.str().find("| `" + Name + "` |"), std::string::npos) << Name << " is not documented";
  }
  // A document that still names an older schema number fails here even when every kind has its
  // row.
  EXPECT_NE(Doc.str().find("Now " + std::to_string(boardsim::kTraceSchema)), std::string::npos)
      << "the document describes another schema version";
}

// Boots the built-in board with default options (no images, no debugger) and checks the verbose
// trace's schema field and the kind of each event it holds.
TEST(TraceFormat, TheTraceCarriesItsSchemaAndOnlyKnownKinds) {
  boardsim::BoardSource Board = boardsim::BuiltInBoard();
  boardsim::BootRun Run = boardsim::BootBoard(Board.Description, {});
  nlohmann::json Trace = boardsim::TraceJson(Board, Run, /*Verbose=*/true);
  EXPECT_EQ(Trace["schema"], boardsim::kTraceSchema);
  std::set<std::string> Known;
  for (sim::EventKind Kind : sim::kAllEventKinds) {
    Known.insert(sim::EventKindName(Kind));
  }
  // The test expects the built-in board to boot exactly once under these options, so the events
  // checked are those of that single boot.
  ASSERT_EQ(Trace["boots"].size(), 1u);
  for (const nlohmann::json &Event : Trace["boots"][0]["trace"]) {
    EXPECT_EQ(Known.count(Event["kind"].get<std::string>()), 1u) << Event.dump();
  }
}

} // namespace
