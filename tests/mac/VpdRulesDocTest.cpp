// docs/board-format.md states the VPD reader's limits for board writers; the
// numbers there are the firmware's own.
#include "dxe/mac/Vpd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

// Each phrase is built from the firmware's own constant, so changing kCapabilityWalkLimit,
// kVpdPollLimit or kVpdImageSize without changing the document fails here.
TEST(VpdRulesDoc, TheDocumentedLimitsAreTheFirmwares) {
  std::ifstream In(std::string(DOCS_DIR) + "/board-format.md");
  ASSERT_TRUE(In);
  std::stringstream Doc;
  Doc << In.rdbuf();
  std::string Text = Doc.str();
  EXPECT_NE(Text.find("at most " + std::to_string(kCapabilityWalkLimit) + " entries"), std::string::npos)
      << "the capability walk's bound";
  EXPECT_NE(Text.find("waiting at most " + std::to_string(kVpdPollLimit) + " polls for each dword"), std::string::npos)
      << "the wait for a VPD read";
  EXPECT_NE(Text.find("first " + std::to_string(kVpdImageSize) + " VPD bytes"), std::string::npos);
  // The closing backtick matches the note as the document quotes it in code, apart from the prose
  // phrase about waiting that is checked above.
  EXPECT_NE(Text.find("in " + std::to_string(kVpdPollLimit) + " polls`"), std::string::npos) << "the log line";
}
