// A virtual board ready for the PEI module: the PEI core started, the "pei"
// section of a description applied, and helpers that read the module's
// effects back out of the trace.
#pragma once

#include "sim/Board.h"
#include "sim/Description.h"
#include "sim/Runner.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "pei/BoardConfigPei.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class PeiFixture : public ::testing::Test {
protected:
  sim::Board B;
  std::optional<sim::AttachedBoard> Attach;

  void SetUp() override {
    Attach.emplace(B);
    B.Pei.Start();
  }

  // Applies a "pei" section given as JSON text.
  void Describe(const std::string &PeiJson) {
    sim::BoardDescription D = sim::ParseBoardDescription("test.json", "{\"pei\": " + PeiJson + "}");
    sim::ApplyPeiDescription(D.Pei, B);
  }

  // Installs platform PPIs by their sequence names.
  void Install(std::initializer_list<const char *> Names) {
    for (const char *Name : Names) {
      ASSERT_TRUE(B.Pei.Platform.Install(Name)) << Name;
    }
  }

  EFI_PEI_SERVICES **Services() { return (EFI_PEI_SERVICES **)B.Pei.PeiServices(); }

  // The platform PPI member calls, in order (the PEI core's own lines left out).
  std::vector<std::string> Calls() const {
    std::vector<std::string> Out;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::PpiCall)) {
      if (E.Text.rfind("PEI core", 0) != 0) {
        Out.push_back(E.Text);
      }
    }
    return Out;
  }

  std::vector<std::string> CallsOf(const std::string &Prefix) const {
    std::vector<std::string> Out;
    for (const std::string &Text : Calls()) {
      if (Text.rfind(Prefix, 0) == 0) {
        Out.push_back(Text);
      }
    }
    return Out;
  }

  // Token writes of the PEI phase as (token, value), in order.
  std::vector<std::pair<uint64_t, uint64_t>> TokenWrites() const {
    std::vector<std::pair<uint64_t, uint64_t>> Out;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::TokenWrite)) {
      Out.emplace_back(E.A, E.Value);
    }
    return Out;
  }

  unsigned StallCount() const { return (unsigned)B.Log.Of(sim::EventKind::Stall).size(); }
};

// Leaves a recognisable pattern in the stack below the caller, so that a
// buffer the firmware forgets to clear shows it.
inline __attribute__((noinline)) void DirtyStack(uint8_t Pattern) {
  volatile uint8_t Junk[32768];
  for (size_t Index = 0; Index < sizeof Junk; Index++) {
    Junk[Index] = Pattern;
  }
}
