// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DriverTest.h"

#include <sstream>

EFI_STATUS DriverTest::LoadDriver() { return Fw.LoadDriver(NtfsDriverEntryPoint); }

void DriverTest::KeepOnPurpose(const void *Block) { Kept_.insert(Block); }

void DriverTest::TearDown() {
  DisconnectDriverEverywhere();
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION) << "the TPL was left raised";
  for (const auto &Violation : Fw.Violations()) {
    ADD_FAILURE() << "firmware rule broken: " << Violation;
  }
  ExpectPoolAccountedFor();
}

// What Unload does, without uninstalling the driver's own protocols: every
// controller the driver started is stopped through DisconnectController.
void DriverTest::DisconnectDriverEverywhere() {
  EFI_HANDLE Image = Fw.DriverImage();
  if (Image == nullptr) {
    return;
  }
  if (Fw.DriverLoaded()) {
    for (EFI_HANDLE Handle : Fw.AllHandles()) {
      Bs()->DisconnectController(Handle, Image, nullptr);
    }
  }
  EXPECT_FALSE(Fw.AgentHoldsAnything(Image)) << "the driver still holds a protocol open after being disconnected";
}

// Once the driver has let go of every controller and every handle is
// closed, nothing it allocated may be left: not even its pool pages.
void DriverTest::ExpectPoolAccountedFor() {
  std::vector<sim::Firmware::PoolBlock> Leaked;
  for (const auto &Block : Fw.LiveBlocks()) {
    if (Kept_.count(Block.Address) == 0) {
      Leaked.push_back(Block);
    }
  }
  if (!Leaked.empty()) {
    std::ostringstream Sizes;
    for (const auto &Block : Leaked) {
      Sizes << " " << Block.Size << " (type " << Block.Type << ")";
    }
    ADD_FAILURE() << Leaked.size() << " pool block(s) leaked, sizes:" << Sizes.str();
  }
}
