// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The fixture every driver test derives from. It stands up a fresh simulated
// firmware and, when the test is over, checks that the driver left it clean:
//  - after disconnecting the driver from every handle, the driver's image
//    holds nothing open anywhere;
//  - the TPL is back at TPL_APPLICATION and no boot-service rule was broken;
//  - no pool block is left but those the test registered with KeepOnPurpose:
//    a stopped volume's memory, its private pool's pages included, goes
//    back once its last handle is closed.
// A subclass that overrides TearDown must call DriverTest::TearDown().

#pragma once

#include <gtest/gtest.h>

#include <set>

#include "SimFirmware.h"

class DriverTest : public ::testing::Test {
protected:
  void TearDown() override;

  // Loads the NTFS driver image as firmware would.
  EFI_STATUS LoadDriver();

  // A pool block the test knows will outlive it (for example a buffer the
  // driver handed out that the test deliberately does not free).
  void KeepOnPurpose(const void *Block);

  EFI_BOOT_SERVICES *Bs() { return Fw.BootServices(); }

  sim::Firmware Fw;

private:
  void DisconnectDriverEverywhere();
  void ExpectPoolAccountedFor();

  std::set<const void *> Kept_;
};
