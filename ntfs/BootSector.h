// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Boot-sector fields kept in the volume's copy.

#pragma once

#include "NtfsVolume.h"
#include "OnDisk.h"

inline UINT16 NtfsBytesPerSector(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U16(NTFS_BOOT_BYTES_PER_SECTOR);
}
inline UINT8 NtfsSectorsPerCluster(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U8(NTFS_BOOT_SECTORS_PER_CLUSTER);
}
inline UINT64 NtfsMftLcn(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U64(NTFS_BOOT_MFT_LCN);
}
