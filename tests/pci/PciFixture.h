// A virtual board with a PCI model, the PCD protocol installed and the DXE
// driver's state fresh, for tests of the PCI, MAC and late-init routines.
#pragma once

#include "dxe/pci/PciLocator.h"
#include "sim/Pci.h"
#include "sim/SetupItems.h"
#include "support/DxeFixture.h"

#include <vector>

class PciFixture : public DxeFixture {
protected:
  sim::PciModel &Pci = sim::PciOf(B);

  void SetUp() override {
    DxeFixture::SetUp();
    InstallPcd();
    Pci.SetRootBusRange(0, 0x00, 0xFF);
  }

  void Token(uint64_t Number, uint64_t Value) { B.Pcd.Preset(Number, Value); }

  // A root port at 0:01.Index whose only bus is Bus; its locator (root
  // complex 0, bus offset 0) goes into Locator.
  uint32_t AddRootPort(unsigned Index, uint8_t Bus) {
    Pci.AddBridge(0, 1, Index, Bus, Bus);
    return (1u << 3) | Index;
  }

  // Values of the Setup item requests seen on the board, in order.
  std::vector<uint16_t> HiddenItems() const {
    std::vector<uint16_t> Items;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::SetupItemHidden)) {
      Items.push_back((uint16_t)E.Value);
    }
    return Items;
  }

  // Writes to one port, in order.
  std::vector<uint64_t> PortWrites(uint16_t Port) const {
    std::vector<uint64_t> Values;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::PortWrite)) {
      if (E.A == Port) {
        Values.insert(Values.end(), E.Count, E.Value);
      }
    }
    return Values;
  }

  size_t PortReads(uint16_t Port) const {
    size_t Count = 0;
    for (const sim::Event &E : B.Log.Of(sim::EventKind::PortRead)) {
      Count += E.A == Port ? E.Count : 0;
    }
    return Count;
  }

  static uint64_t Ecam(unsigned Bus, unsigned Device, unsigned Function, unsigned Register) {
    return 0xE0000000ull + ((uint64_t)Bus << 20) + ((uint64_t)Device << 15) + ((uint64_t)Function << 12) + Register;
  }
};
