// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Naming what a disk image holds where the driver finds no NTFS volume, so
// a refusal can say what was found instead.

#pragma once

#include <cstdint>
#include <string>

namespace korrin {

class ImageReader;

// The file system whose signature starts at Offset ("NTFS", "FAT32",
// "ext4", ...), or an empty string when none is known.
std::string FileSystemAt(ImageReader &Reader, uint64_t Offset);

// From an NTFS boot sector at Offset: the bytes the volume spans (its
// sector count times its sector size) and its sector size. False when no
// NTFS boot sector is there.
bool NtfsVolumeBytes(ImageReader &Reader, uint64_t Offset, uint64_t *Bytes, uint32_t *SectorSize);

}  // namespace korrin
