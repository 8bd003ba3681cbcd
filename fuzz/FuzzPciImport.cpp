// The PCI import on any text: lspci output that is cut, spoilt or made up
// must end in a capture or a CaptureError, and every board the import writes
// from a capture must be one the board format takes.
#include "sim/Description.h"
#include "sim/PciImport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  sim::PciCapture Capture;
  try {
    Capture = sim::ReadLspci(Text);
  } catch (const sim::CaptureError &) {
    return 0;
  }
  nlohmann::ordered_json Board = sim::ImportedBoard(Capture, "fuzzed");
  try {
    sim::ParseBoardDescription("imported.json", Board.dump());
  } catch (const sim::DescriptionError &Error) {
    std::fprintf(stderr, "the import wrote a board the format refuses: at %s: expected %s\n", Error.Path.c_str(),
                 Error.Expected.c_str());
    std::abort();
  }
  return 0;
}
