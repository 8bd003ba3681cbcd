// The shared text forms of hexadecimal numbers and GUIDs (lib/text), which
// board files, the log, expectations and mkfv all read and write.
#include "GuidText.h"
#include "HexText.h"

#include "BoardGuids.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Three accepted forms (upper case, lower case, wrapped in braces) must each parse to
// gBoardHooksProtocolGuid and print back as the one upper-case, brace-free Canonical form.
TEST(TextForms, GuidsReadInEveryAcceptedFormAndWriteInOne) {
  const char *Canonical = "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7";
  for (const char *Given : {"6B588D7C-C72E-4A78-8858-77E1DA8FC7F7", "6b588d7c-c72e-4a78-8858-77e1da8fc7f7",
                            "{6B588D7C-C72E-4A78-8858-77E1DA8FC7F7}"}) {
    EFI_GUID G{};
    ASSERT_TRUE(text::ParseGuid(Given, G)) << Given;
    EXPECT_EQ(0, std::memcmp(&G, &gBoardHooksProtocolGuid, sizeof G)) << Given;
    EXPECT_EQ(text::GuidText(G), Canonical);
  }
  // Each is refused: empty, one digit short, one digit over, a wrong separator, a non-hex digit,
  // an unclosed brace, and a sign where a digit belongs.
  for (const char *Bad : {"", "6B588D7C-C72E-4A78-8858-77E1DA8FC7F", "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7A",
                          "6B588D7CXC72E-4A78-8858-77E1DA8FC7F7", "6B588D7C-C72E-4A78-8858-77E1DA8FC7FG",
                          "{6B588D7C-C72E-4A78-8858-77E1DA8FC7F7", "+B588D7C-C72E-4A78-8858-77E1DA8FC7F7"}) {
    EFI_GUID G{};
    EXPECT_FALSE(text::ParseGuid(Bad, G)) << Bad;
  }
  // GuidNamed finds a GUID by its symbol name and gives null for an unknown name.
  ASSERT_NE(text::GuidNamed("gBoardHooksProtocolGuid"), nullptr);
  EXPECT_EQ(text::GuidText(*text::GuidNamed("gBoardHooksProtocolGuid")), Canonical);
  EXPECT_EQ(text::GuidNamed("gNoSuchGuid"), nullptr);
}

TEST(TextForms, HexNumbersAndBytes) {
  EXPECT_EQ(text::Hex(0), "0x0");
  EXPECT_EQ(text::Hex(0x1F), "0x1F");
  // The second argument pads with zeros to that many digits; without it there is no padding, so 0
  // is "0x0".
  EXPECT_EQ(text::Hex(0x1F, 4), "0x001F");
  EXPECT_EQ(text::Hex(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(text::HexBytes({}), "");
  // Two upper-case digits a byte with single spaces between them, and an empty string for no
  // bytes.
  EXPECT_EQ(text::HexBytes({0x00, 0x1B, 0xA5}), "00 1B A5");
}

} // namespace
