// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Finding the NTFS volume in a disk image: the image itself, or a partition
// of its GPT or MBR partition table.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korrin {

struct VolumePlace {
  uint64_t Offset = 0;     // bytes into the image
  uint64_t Size = 0;       // bytes; 0: to the end of the image
  uint32_t BlockSize = 512;
};

// Image: the image file. Partition: the 1-based partition wanted, or none
// for the first NTFS partition (or the image itself when sector 0 is an
// NTFS boot sector). BlockSize: the block size given, or none to detect it
// from the GPT header's place. Returns false with a message in Error when
// the image cannot be read or the named partition does not exist.
bool FindVolume(const std::string &Image, std::optional<uint32_t> Partition, std::optional<uint32_t> BlockSize,
                VolumePlace *Out, std::string *Error);

}  // namespace korrin
