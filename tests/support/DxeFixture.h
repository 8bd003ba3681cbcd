// A virtual board with the DXE driver's state fresh and its service-table
// pointers set, for tests that call driver routines directly.
#pragma once

#include "BoardGuids.h"
#include "dxe/core/Driver.h"
#include "sim/Board.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

class DxeFixture : public ::testing::Test {
protected:
  sim::Board B;
  sim::AttachedBoard Attach{B};

  void SetUp() override {
    sim::ResetDxeDriverState();
    gImageHandle = B.Dxe.ImageHandle;
    gST = &B.Dxe.SystemTable;
    gBS = &B.Dxe.BootServices;
    gRT = &B.Dxe.RuntimeServices;
  }

  void InstallPcd() { B.Dxe.Install(gPcdProtocolGuid, &B.Pcd.Protocol); }

  // Runs Body and reports how the board ended it: false when it returned,
  // true when the board stopped it with Reason.
  bool Stops(const std::function<void()> &Body, sim::BoardStop::Reason Reason) {
    try {
      Body();
    } catch (const sim::BoardStop &Stop) {
      EXPECT_EQ((int)Stop.Why, (int)Reason);
      return true;
    }
    return false;
  }

  std::vector<sim::Event> Of(sim::EventKind Kind) const { return B.Log.Of(Kind); }

  // Fatal codes shown on port 0x80 right after 0xDEAD on port 0xE0.
  std::vector<uint32_t> FatalCodes() const {
    std::vector<uint32_t> Codes;
    const auto &All = B.Log.All();
    for (size_t Index = 0; Index + 1 < All.size(); Index++) {
      if (All[Index].Kind == sim::EventKind::PostCode && All[Index].A == 0xE0 && All[Index].Value == 0xDEAD &&
          All[Index + 1].Kind == sim::EventKind::PostCode && All[Index + 1].A == 0x80) {
        Codes.push_back((uint32_t)All[Index + 1].Value);
      }
    }
    return Codes;
  }

  std::vector<std::string> InstalledProtocols() const {
    std::vector<std::string> Names;
    for (const auto &E : Of(sim::EventKind::ProtocolInstalled)) {
      if (E.Value == EFI_SUCCESS) {
        Names.push_back(E.Text);
      }
    }
    return Names;
  }
};
