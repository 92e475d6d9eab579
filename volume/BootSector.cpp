// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Recognising an NTFS boot sector and deriving the volume geometry from it.
//
// The fields tested (offsets from the start of sector 0, little-endian; their
// names are in ntfs/OnDisk.h):
//   0x00  jump opcode, short (0xEB) or near (0xE9)
//   0x03  OEM identifier, "NTFS" in its first four bytes
//   0x0B  bytes per sector: 512, 1024, 2048 or 4096
//   0x0D  sectors per cluster: a power of two from 1 to 128
//   0x0E  reserved sectors, 16-bit sector count (0x13), 32-bit sector
//         count (0x20): the FAT fields, always 0 on NTFS
//   0x28  total sectors, 64-bit, not 0
//   0x30  cluster number of $MFT (not tested)
//   0x40  size of an MFT record, signed: n > 0 counts clusters, n < 0 means
//         2^-n bytes
//   0x1FE signature 0xAA55

#include "Volume.h"
#include "../ntfs/OnDisk.h"

constexpr UINT32 NTFS_BOOT_SECTOR_BYTES = 512;

constexpr UINT8 NTFS_MIN_SECTOR_SHIFT = 9;
constexpr UINT8 NTFS_MAX_SECTOR_SHIFT = 12;
constexpr UINT32 NTFS_MAX_SECTORS_PER_CLUSTER = 128;

constexpr UINT32 NTFS_MIN_RECORD_SIZE = 1024;
constexpr UINT32 NTFS_MAX_RECORD_SIZE = 4096;

// Returns log2 of a sector size the driver accepts, or 0 for any other.
static UINT8 NtfsSectorShift(UINT32 BytesPerSector) {
  for (UINT8 Shift = NTFS_MIN_SECTOR_SHIFT; Shift <= NTFS_MAX_SECTOR_SHIFT; Shift++) {
    if (BytesPerSector == (1u << Shift)) {
      return Shift;
    }
  }
  return 0;
}

static bool NtfsIsClusterFactor(UINT32 SectorsPerCluster) {
  return SectorsPerCluster != 0 && SectorsPerCluster <= NTFS_MAX_SECTORS_PER_CLUSTER &&
         (SectorsPerCluster & (SectorsPerCluster - 1)) == 0;
}

// Every test but the signature's, over the first 512 bytes of sector 0.
static bool NtfsIsNtfsBootSector(NtfsBytes Sector) {
  UINT8 Jump = Sector.U8(NTFS_BOOT_JUMP);
  return (Jump == NTFS_JUMP_SHORT || Jump == NTFS_JUMP_NEAR) && Sector.U32(NTFS_BOOT_OEM) == NTFS_OEM_NTFS &&
         NtfsSectorShift(Sector.U16(NTFS_BOOT_BYTES_PER_SECTOR)) != 0 &&
         NtfsIsClusterFactor(Sector.U8(NTFS_BOOT_SECTORS_PER_CLUSTER)) &&
         Sector.U16(NTFS_BOOT_RESERVED_SECTORS) == 0 && Sector.U16(NTFS_BOOT_SECTORS16) == 0 &&
         Sector.U32(NTFS_BOOT_SECTORS32) == 0 && Sector.U64(NTFS_BOOT_TOTAL_SECTORS) != 0;
}

// The MFT record size the boot sector declares, when it is one the driver
// can read (1024, 2048 or 4096 bytes, and no smaller than a sector); else
// the size that formatting tools use for the sector size.
static UINT32 NtfsRecordSize(INT8 Declared, UINT32 ClusterSize, UINT32 BytesPerSector) {
  UINT64 Size = 0;
  if (Declared > 0) {
    Size = static_cast<UINT64>(Declared) * ClusterSize;
  } else if (Declared < 0 && -Declared < 32) {
    Size = 1ull << -Declared;
  }
  if (Size >= NTFS_MIN_RECORD_SIZE && Size <= NTFS_MAX_RECORD_SIZE && (Size & (Size - 1)) == 0 &&
      Size >= BytesPerSector) {
    return static_cast<UINT32>(Size);
  }
  return BytesPerSector > NTFS_MIN_RECORD_SIZE ? BytesPerSector : NTFS_MIN_RECORD_SIZE;
}

// Records the geometry of an accepted boot sector.
static VOID NtfsTakeGeometry(NTFS_VOLUME *Volume, NtfsBytes Sector) {
  UINT32 BytesPerSector = Sector.U16(NTFS_BOOT_BYTES_PER_SECTOR);
  UINT32 SectorsPerCluster = Sector.U8(NTFS_BOOT_SECTORS_PER_CLUSTER);
  UINT64 Sectors = Sector.U64(NTFS_BOOT_TOTAL_SECTORS) - Sector.U16(NTFS_BOOT_RESERVED_SECTORS);
  Volume->SectorShift = NtfsSectorShift(BytesPerSector);
  Volume->DataSectors = Sectors / SectorsPerCluster * SectorsPerCluster;
  NtfsCopyMem(Volume->BootSector, Sector.Data, NTFS_BOOT_SECTOR_COPY);
  Volume->ClusterSize = SectorsPerCluster << Volume->SectorShift;
  // Each class of the cluster cache holds at least two clusters.
  UINT32 TwoClusters = 2 * Volume->ClusterSize;
  Volume->MftCacheBytes = TwoClusters > NTFS_MFT_CACHE_MIN ? TwoClusters : NTFS_MFT_CACHE_MIN;
  Volume->IndexCacheBytes = TwoClusters > NTFS_INDEX_CACHE_MIN ? TwoClusters : NTFS_INDEX_CACHE_MIN;
  Volume->RecordSize = NtfsRecordSize(static_cast<INT8>(Sector.U8(NTFS_BOOT_RECORD_SIZE)), Volume->ClusterSize,
                                      BytesPerSector);
}

// Whether Sector is still the boot sector the volume was accepted from:
// the kept copy (geometry, MFT location, serial number) and the signature.
static bool NtfsIsKeptBootSector(const NTFS_VOLUME *Volume, NtfsBytes Sector) {
  for (UINT32 I = 0; I < NTFS_BOOT_SECTOR_COPY; I++) {
    if (Sector.U8(I) != Volume->BootSector[I]) {
      return false;
    }
  }
  return Sector.U16(NTFS_BOOT_SIGNATURE) == NTFS_BOOT_SIGNATURE_VALUE;
}

// Volume: the volume whose sector 0 is read, with DiskIo, BlockIo and
// MediaId set; ProbeOnly: 1 to test that the mounted medium is still
// there, 0 to read and test a boot sector. Reads exactly one media block.
// Returns without recording anything: EFI_OUT_OF_RESOURCES when no buffer
// can be had, and EFI_UNSUPPORTED for a sector without the 0xAA55
// signature. A probe records nothing either, so a device error leaves the
// mounted volume as it was: it returns EFI_SUCCESS for the sector the
// volume was accepted from, EFI_MEDIA_CHANGED for any other, or the read's
// status. Otherwise returns and records in Status: EFI_SUCCESS, the read's
// status, or EFI_UNSUPPORTED for a foreign sector or a media block too small
// to hold a boot sector. The geometry changes only when a sector is accepted.
EFI_STATUS NtfsReadBootSector(NTFS_VOLUME *Volume, UINT8 ProbeOnly) {
  UINT32 BlockSize = Volume->BlockIo->Media->BlockSize;
  if (BlockSize < NTFS_BOOT_SECTOR_BYTES) {
    if (ProbeOnly == 0) {
      Volume->Status = EFI_UNSUPPORTED;
    }
    return EFI_UNSUPPORTED;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, BlockSize, &Buffer, FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, 0, BlockSize, Buffer);
  NtfsBytes Sector(static_cast<const UINT8 *>(Buffer), NTFS_BOOT_SECTOR_BYTES);
  if (ProbeOnly != 0) {
    if (!EFI_ERROR(Status) && !NtfsIsKeptBootSector(Volume, Sector)) {
      Status = EFI_MEDIA_CHANGED;
    }
  } else if (EFI_ERROR(Status)) {
    Volume->Status = Status;
  } else if (Sector.U16(NTFS_BOOT_SIGNATURE) != NTFS_BOOT_SIGNATURE_VALUE) {
    Status = EFI_UNSUPPORTED;
  } else if (!NtfsIsNtfsBootSector(Sector)) {
    Status = EFI_UNSUPPORTED;
    Volume->Status = Status;
  } else {
    NtfsTakeGeometry(Volume, Sector);
    Volume->Status = EFI_SUCCESS;
  }
  NtfsFree(Volume, Buffer);
  return Status;
}
