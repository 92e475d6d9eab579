// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// One fuzz iteration: the input bytes become a disk on a fresh simulated
// firmware, the driver is loaded and connected, and when it starts on the
// disk every file and directory it shows is opened, listed, queried, read
// and closed through the file protocol, as a boot manager would. The walk
// is bounded, so a hostile volume costs at most a fixed number of calls.
// A broken firmware rule, a raised TPL or a leaked pool block afterwards
// aborts, so the fuzzer records the input like any sanitizer report.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korrinfuzz {

// Smallest disk the walk runs on: room for the boot sector, the first
// $MFT records past 16 KiB and a few clusters of data. A shorter input is
// padded with zeros, up to this or to the volume size its boot sector
// claims (at most 4 MiB), whichever is larger.
constexpr size_t kMinimumDiskBytes = 64 * 1024;

void RunVolume(const uint8_t *Data, size_t Size);

}  // namespace korrinfuzz
