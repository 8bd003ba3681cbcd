// boardsim: boots the firmware on a virtual board and prints what it did.
//
//   boardsim                      boot the built-in default board
//   boardsim run FILE.json        boot a described board
//   boardsim default-board        print the built-in board's description
// Options: --json (the trace as JSON), --verbose (reads as well as effects).
#include "sim/Runner.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace boardsim {
extern const char kDefaultBoardJson[];
}

namespace {

const char kUsage[] = "usage: boardsim [run FILE.json] [--json] [--verbose]\n"
                      "       boardsim default-board\n"
                      "With no FILE, boots the built-in default board.\n";

// Events that only --verbose shows: reads of every kind, and stores to device
// memory (configuration-space plumbing; what they lead to has events of its own).
bool IsDetail(sim::EventKind Kind) {
  switch (Kind) {
  case sim::EventKind::MmioWrite:
  case sim::EventKind::PortRead:
  case sim::EventKind::MmioRead:
  case sim::EventKind::MsrRead:
  case sim::EventKind::TokenRead:
  case sim::EventKind::ProtocolLocated:
    return true;
  default:
    return false;
  }
}

std::string TimeText(uint64_t Us) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%8.3f ms", Us / 1000.0);
  return Buffer;
}

nlohmann::json EventJson(const sim::Event &E) {
  nlohmann::json J = {{"kind", sim::EventKindName(E.Kind)}, {"timeUs", E.TimeUs}, {"text", sim::Describe(E)}};
  J["a"] = E.A;
  J["b"] = E.B;
  J["value"] = E.Value;
  if (E.Width != 0) {
    J["width"] = E.Width * 8;
  }
  if (!E.Bytes.empty()) {
    J["bytes"] = E.Bytes;
  }
  if (!E.Text.empty()) {
    J["detail"] = E.Text;
  }
  return J;
}

int Boot(const sim::BoardDescription &D, bool Json, bool Verbose) {
  sim::Runner R(D);
  std::vector<sim::BootRecord> Boots = R.Run();
  if (Json) {
    nlohmann::json Out = {{"board", D.Name}, {"boots", nlohmann::json::array()}};
    for (size_t Index = 0; Index < Boots.size(); Index++) {
      nlohmann::json Boot = {{"number", Boots[Index].Number},
                             {"end", sim::EndName(Boots[Index].How)},
                             {"timeUs", Boots[Index].TimeUs},
                             {"trace", nlohmann::json::array()}};
      for (const sim::Event &E : R.Boards()[Index]->Log.All()) {
        if (Verbose || !IsDetail(E.Kind)) {
          Boot["trace"].push_back(EventJson(E));
        }
      }
      Out["boots"].push_back(Boot);
    }
    std::cout << Out.dump(2) << "\n";
    return 0;
  }
  std::cout << "Board: " << (D.Name.empty() ? "(unnamed)" : D.Name) << "\n";
  if (!D.Summary.empty()) {
    std::cout << "       " << D.Summary << "\n";
  }
  for (size_t Index = 0; Index < Boots.size(); Index++) {
    std::cout << "\n=== Boot " << Boots[Index].Number << " ===\n";
    for (const sim::Event &E : R.Boards()[Index]->Log.All()) {
      if (Verbose || !IsDetail(E.Kind)) {
        std::cout << TimeText(E.TimeUs) << "  " << sim::Describe(E) << "\n";
      }
    }
    std::cout << "--- boot " << Boots[Index].Number << " ended: " << sim::EndName(Boots[Index].How) << " after "
              << TimeText(Boots[Index].TimeUs) << " of virtual time\n";
  }
  const sim::BootRecord &Last = Boots.back();
  if (Last.How == sim::BootRecord::End::Reset) {
    std::cout << "\nStopped after " << Boots.size() << " boots that all ended in a reset (maxBoots).\n";
  }
  return 0;
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  bool Json = false, Verbose = false;
  std::vector<std::string> Words;
  for (const std::string &Arg : Args) {
    if (Arg == "--json") {
      Json = true;
    } else if (Arg == "--verbose" || Arg == "-v") {
      Verbose = true;
    } else if (Arg == "--help" || Arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!Arg.empty() && Arg[0] == '-') {
      std::cerr << "boardsim: unknown option " << Arg << "\n" << kUsage;
      return 2;
    } else {
      Words.push_back(Arg);
    }
  }
  try {
    if (Words.empty()) {
      return Boot(sim::ParseBoardDescription("(built-in default board)", boardsim::kDefaultBoardJson), Json,
                  Verbose);
    }
    if (Words[0] == "default-board" && Words.size() == 1) {
      std::cout << boardsim::kDefaultBoardJson;
      return 0;
    }
    if (Words[0] == "run" && Words.size() == 2) {
      return Boot(sim::LoadBoardDescription(Words[1]), Json, Verbose);
    }
    std::cerr << kUsage;
    return 2;
  } catch (const sim::DescriptionError &Error) {
    std::cerr << "boardsim: bad board file " << Error.File << ": at " << Error.Path << ": expected " << Error.Expected
              << "\n";
    return 1;
  }
}
