// Boots boards the host way and the image way, for the image runner's tests.
#pragma once

#include "emu/ImageFirmware.h"
#include "sim/Reconcile.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace emutest {

inline emu::ImageOptions BuiltImages() {
  emu::ImageOptions Options;
  Options.PeiImage = std::string(IMAGE_DIR) + "/BoardConfigPei.te";
  Options.DxeImage = std::string(IMAGE_DIR) + "/BoardConfigDxe.efi";
  return Options;
}

// The images of the build, read once for all tests.
inline const emu::ImageSet &Shipped() {
  static const emu::ImageSet Images(BuiltImages());
  return Images;
}

struct BootRun {
  std::vector<sim::BootRecord> Boots;
  std::vector<std::vector<sim::Event>> Raw;        // each boot's trace as recorded
  std::vector<std::vector<sim::Event>> Reconciled; // and as the two ways are compared
};

// Boots D with host-compiled firmware (Images null) or with the images.
inline BootRun Boot(const sim::BoardDescription &D, const emu::ImageSet *Images, bool DxeAbove4G = false) {
  sim::Runner R(D);
  R.DxePoolAbove4G = DxeAbove4G;
  if (Images != nullptr) {
    R.Way = [Images](sim::Board &B) { return Images->WayFor(B); };
  }
  BootRun Out;
  Out.Boots = R.Run();
  for (const auto &B : R.Boards()) {
    Out.Raw.push_back(B->Log.All());
    Out.Reconciled.push_back(sim::ReconciledTrace(*B));
  }
  return Out;
}

// Empty when the two runs are the same; otherwise where they part, with the
// events around it.
inline std::string Difference(const BootRun &Host, const BootRun &Image) {
  return sim::FirstDifference({Host.Boots, Host.Reconciled}, {Image.Boots, Image.Reconciled});
}

} // namespace emutest
