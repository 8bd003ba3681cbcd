// Any text given as a board file either parses or is refused with one
// description error of one line; nothing else may escape, crash or hang.
#include "sim/Description.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  try {
    sim::ParseBoardDescription("fuzz.json", Text);
  } catch (const sim::DescriptionError &Error) {
    if (std::string(Error.what()).find('\n') != std::string::npos) {
      std::fprintf(stderr, "a board file error spans lines: %s\n", Error.what());
      std::abort();
    }
  }
  return 0;
}
