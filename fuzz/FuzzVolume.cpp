// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// libFuzzer entry: every input is a disk image walked through the driver.

#include "VolumeWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  korrinfuzz::RunVolume(Data, Size);
  return 0;
}
