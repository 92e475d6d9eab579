// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Boot-sector fields kept in the volume's copy.

#pragma once

#include "NtfsVolume.h"
#include "OnDisk.h"

inline UINT16 NtfsBytesPerSector(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U16(NTFS_BOOT_BYTES_PER_SECTOR);
}
// The boot sector's byte may encode the count as a negative power of two,
// so the count is taken from the geometry derived from it.
inline UINT32 NtfsSectorsPerCluster(const NTFS_VOLUME *Volume) { return Volume->ClusterSize >> Volume->SectorShift; }
// Clusters and sectors are powers of two (the boot sector is refused
// otherwise): a byte position splits into cluster and offset by shifting,
// where a division would cost a Read of file data tens of cycles.
inline UINT32 NtfsClusterShift(const NTFS_VOLUME *Volume) {
  return static_cast<UINT32>(__builtin_ctz(Volume->ClusterSize));
}
inline UINT64 NtfsMftLcn(const NTFS_VOLUME *Volume) {
  return NtfsBytes(Volume->BootSector, NTFS_BOOT_SECTOR_COPY).U64(NTFS_BOOT_MFT_LCN);
}
