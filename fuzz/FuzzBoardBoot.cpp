// Any text given as a board file either boots as `boardsim run` boots it (the
// runner, then every event described as the log prints it) or is refused
// with one description error of one line. Nothing else may escape, crash,
// trip a sanitizer, hang or grow without bound.
#include "sim/Runner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  sim::BoardDescription Description;
  try {
    Description = sim::ParseBoardDescription("fuzz.json", Text);
  } catch (const sim::DescriptionError &Error) {
    if (std::string(Error.what()).find('\n') != std::string::npos) {
      std::fprintf(stderr, "a board file error spans lines: %s\n", Error.what());
      std::abort();
    }
    return 0;
  }
  sim::Runner Runner(std::move(Description));
  std::vector<sim::BootRecord> Boots = Runner.Run();
  if (Boots.empty() || Boots.size() != Runner.Boards().size()) {
    std::fprintf(stderr, "a board file ran %zu boots on %zu boards\n", Boots.size(), Runner.Boards().size());
    std::abort();
  }
  if (Boots.back().How == sim::BootRecord::End::Reset && Boots.size() != Runner.Description().MaxBoots) {
    std::fprintf(stderr, "the runner stopped after %zu boots that ended in a reset\n", Boots.size());
    std::abort();
  }
  return 0;
}
