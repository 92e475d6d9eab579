// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// One fuzz iteration: the input bytes become a disk on a fresh simulated
// firmware, the driver is loaded and connected, and when it starts on the
// disk every file and directory it shows is opened, listed, queried, read
// and closed through the file protocol, as a boot manager would; then the
// driver is started afresh and the deepest paths are opened cold. The walk
// is bounded, so a hostile volume costs at most a fixed number of calls.
// Bytes in the boot code of sector 0 can ask for a failed read or
// allocation or a swapped medium (see VolumeWalk.cpp).
//
// Besides the sanitizers, a result that cannot be right aborts, so the
// fuzzer records the input: a record larger than its buffer, a read that
// moves the position by other than what it returned, a file whose bytes
// differ when read another way, a listed name no path can hold, a walk into
// listed directories that goes deeper than the volume has records (it was
// led round in circles), a handle that works after Stop, and at the end a
// broken firmware rule, a raised TPL or a leaked pool block.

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
