// Imports a real machine's PCI configuration into a board file: the output
// of `lspci -xxxx` (or -x, -xxx) or a sysfs tree (/sys/bus/pci/devices, whose
// functions each have a 64-, 256- or 4096-byte `config` file) becomes the
// `pci` section, one function per captured function with its configuration
// bytes. What the board cannot represent is said in a note per function.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct CapturedFunction {
  unsigned Domain = 0, Bus = 0, Device = 0, Function = 0;
  std::vector<uint8_t> Config; // as many bytes as the capture holds, from offset 0
};

struct PciCapture {
  std::vector<CapturedFunction> Functions;
  std::vector<std::string> Notes; // "5:00.0: ..." for what the board cannot represent
};

// A capture that cannot be read: Where says the line or the file.
class CaptureError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// `lspci -xxxx` text: a header line per function ("00:1f.3 Audio device: ...",
// with or without a domain) followed by rows of sixteen bytes ("40: 00 11 ...").
// Indented lines (what -v adds) are skipped; anything else is an error.
PciCapture ReadLspci(const std::string &Text);

// A sysfs devices directory: an entry "DDDD:BB:DD.F" per function holding
// its `config` file. Entries of other names are skipped.
PciCapture ReadSysfs(const std::string &Directory);

// The board file for a capture: its name and summary, and the `pci` section
// (a root complex spanning the captured buses, one function per captured
// function). Notes for what it cannot represent join Capture.Notes.
nlohmann::ordered_json ImportedBoard(PciCapture &Capture, const std::string &Source);

} // namespace sim
