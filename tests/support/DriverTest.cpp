// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DriverTest.h"

#include <cstring>
#include <map>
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

// A private-pool page is a block of NTFS_POOL_PAGE_BYTES; its descriptor is
// a block of sizeof(NTFS_POOL_PAGE) whose Map field is the page's address.
// Each page must have exactly one descriptor and each descriptor one page.
void DriverTest::ExpectPoolAccountedFor() {
  std::map<const void *, sim::Firmware::PoolBlock> Pages;
  std::vector<sim::Firmware::PoolBlock> Others;
  for (const auto &Block : Fw.LiveBlocks()) {
    if (Kept_.count(Block.Address) != 0) {
      continue;
    }
    if (Block.Size == NTFS_POOL_PAGE_BYTES && Block.Type == EfiBootServicesData) {
      Pages[Block.Address] = Block;
    } else {
      Others.push_back(Block);
    }
  }

  std::map<const void *, int> Described;
  std::vector<sim::Firmware::PoolBlock> Leaked;
  for (const auto &Block : Others) {
    if (Block.Size == sizeof(NTFS_POOL_PAGE) && Block.Type == EfiBootServicesData) {
      UINT8 *Map = nullptr;
      std::memcpy(&Map, Block.Address, sizeof(Map));
      if (Pages.count(Map) != 0 && ++Described[Map] == 1) {
        continue;
      }
    }
    Leaked.push_back(Block);
  }
  for (const auto &Page : Pages) {
    if (Described.count(Page.first) == 0) {
      Leaked.push_back(Page.second);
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
