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

inline std::string Line(const sim::Event &E) {
  return std::to_string(E.TimeUs) + " us " + sim::EventKindName(E.Kind) + ": " + sim::Describe(E);
}

// Empty when the two runs are the same; otherwise where they part, with the
// events around it.
inline std::string Difference(const BootRun &Host, const BootRun &Image) {
  if (Host.Boots.size() != Image.Boots.size()) {
    return std::to_string(Host.Boots.size()) + " boots on the host, " + std::to_string(Image.Boots.size()) +
           " with the images";
  }
  for (size_t Boot = 0; Boot < Host.Boots.size(); Boot++) {
    const auto &A = Host.Reconciled[Boot], &B = Image.Reconciled[Boot];
    for (size_t Index = 0; Index < std::max(A.size(), B.size()); Index++) {
      if (Index < A.size() && Index < B.size() && sim::SameEvent(A[Index], B[Index])) {
        continue;
      }
      std::string Text = "boot " + std::to_string(Boot + 1) + ", event " + std::to_string(Index) + ":\n";
      for (size_t Before = Index >= 3 ? Index - 3 : 0; Before < Index; Before++) {
        Text += "    " + Line(A[Before]) + "\n";
      }
      Text += "  host:   " + (Index < A.size() ? Line(A[Index]) : std::string("(trace ends)")) + "\n";
      Text += "  images: " + (Index < B.size() ? Line(B[Index]) : std::string("(trace ends)")) + "\n";
      return Text;
    }
    if (Host.Boots[Boot].How != Image.Boots[Boot].How) {
      return "boot " + std::to_string(Boot + 1) + " ends differently: " + sim::EndName(Host.Boots[Boot].How) +
             " on the host, " + sim::EndName(Image.Boots[Boot].How) + " with the images";
    }
  }
  return "";
}

} // namespace emutest
