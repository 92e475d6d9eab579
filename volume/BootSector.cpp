// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Recognising an NTFS boot sector and deriving the volume geometry from it.
//
// The fields tested (offsets from the start of sector 0, little-endian; their
// names are in ntfs/OnDisk.h):
//   0x00  jump opcode, short (0xEB) or near (0xE9)
//   0x03  OEM identifier, "NTFS" in its first four bytes
//   0x0B  bytes per sector: 512, 1024, 2048 or 4096
//   0x0D  sectors per cluster: a power of two from 1 to 128, or above 0x80
//         the negative exponent of one (0xF4: 2^12 sectors), as volumes of
//         clusters above 64 KiB give it; clusters of at most 2 MiB
//   0x0E  reserved sectors, 16-bit sector count (0x13), 32-bit sector
//         count (0x20): the FAT fields, always 0 on NTFS
//   0x28  total sectors, 64-bit, not 0
//   0x30  cluster number of $MFT (not tested)
//   0x40  size of an MFT record, signed: n > 0 counts clusters, n < 0 means
//         2^-n bytes
//   0x1FE signature 0xAA55

#include "Volume.h"
#include "../ntfs/OnDisk.h"

namespace {

constexpr UINT32 NTFS_BOOT_SECTOR_BYTES = 512;

constexpr UINT8 NTFS_MIN_SECTOR_SHIFT = 9;
constexpr UINT8 NTFS_MAX_SECTOR_SHIFT = 12;
constexpr UINT32 NTFS_MAX_SECTORS_PER_CLUSTER = 128;
constexpr UINT32 NTFS_MAX_CLUSTER_SIZE = 2u * 1024 * 1024;

constexpr UINT32 NTFS_MIN_RECORD_SIZE = 1024;
constexpr UINT32 NTFS_MAX_RECORD_SIZE = 4096;

// Returns log2 of a sector size the driver accepts, or 0 for any other.
UINT8 SectorShiftOf(UINT32 BytesPerSector) {
  for (UINT8 Shift = NTFS_MIN_SECTOR_SHIFT; Shift <= NTFS_MAX_SECTOR_SHIFT; Shift++) {
    if (BytesPerSector == (1u << Shift)) {
      return Shift;
    }
  }
  return 0;
}

// The cluster size the sectors-per-cluster byte gives with BytesPerSector,
// or 0 when the byte is no power of two or the cluster exceeds 2 MiB.
UINT32 ClusterBytes(UINT8 Encoded, UINT32 BytesPerSector) {
  UINT64 Sectors = 0;
  if (Encoded > NTFS_MAX_SECTORS_PER_CLUSTER) {
    UINT32 Exponent = 256u - Encoded;  // 0xFF is 2^1, 0xF4 is 2^12, 0x81 is 2^127
    if (Exponent >= 32) {
      return 0;
    }
    Sectors = 1ull << Exponent;
  } else if (Encoded != 0 && (Encoded & (Encoded - 1)) == 0) {
    Sectors = Encoded;
  }
  UINT64 Bytes = Sectors * BytesPerSector;
  return Bytes <= NTFS_MAX_CLUSTER_SIZE ? static_cast<UINT32>(Bytes) : 0;
}

// Every test but the signature's, over the first 512 bytes of sector 0.
bool IsNtfsBootSector(NtfsBytes Sector) {
  UINT8 Jump = Sector.U8(NTFS_BOOT_JUMP);
  return (Jump == NTFS_JUMP_SHORT || Jump == NTFS_JUMP_NEAR) && Sector.U32(NTFS_BOOT_OEM) == NTFS_OEM_NTFS &&
         SectorShiftOf(Sector.U16(NTFS_BOOT_BYTES_PER_SECTOR)) != 0 &&
         ClusterBytes(Sector.U8(NTFS_BOOT_SECTORS_PER_CLUSTER), Sector.U16(NTFS_BOOT_BYTES_PER_SECTOR)) != 0 &&
         Sector.U16(NTFS_BOOT_RESERVED_SECTORS) == 0 && Sector.U16(NTFS_BOOT_SECTORS16) == 0 &&
         Sector.U32(NTFS_BOOT_SECTORS32) == 0 && Sector.U64(NTFS_BOOT_TOTAL_SECTORS) != 0;
}

// The MFT record size the boot sector declares, when it is one the driver
// can read (1024, 2048 or 4096 bytes, and no smaller than a sector); else
// the size that formatting tools use for the sector size.
UINT32 RecordSizeOf(INT8 Declared, UINT32 ClusterSize, UINT32 BytesPerSector) {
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
VOID TakeGeometry(NTFS_VOLUME *Volume, NtfsBytes Sector) {
  UINT32 BytesPerSector = Sector.U16(NTFS_BOOT_BYTES_PER_SECTOR);
  UINT64 Sectors = Sector.U64(NTFS_BOOT_TOTAL_SECTORS) - Sector.U16(NTFS_BOOT_RESERVED_SECTORS);
  Volume->SectorShift = SectorShiftOf(BytesPerSector);
  Volume->ClusterSize = ClusterBytes(Sector.U8(NTFS_BOOT_SECTORS_PER_CLUSTER), BytesPerSector);
  UINT32 SectorsPerCluster = Volume->ClusterSize >> Volume->SectorShift;
  Volume->DataSectors = Sectors / SectorsPerCluster * SectorsPerCluster;
  NtfsCopyMem(Volume->BootSector, Sector.Data, NTFS_BOOT_SECTOR_COPY);
  Volume->CacheBlockSize =
      Volume->ClusterSize <= NTFS_WHOLE_CLUSTER_CACHE_MAX ? Volume->ClusterSize : NTFS_CLUSTER_PIECE_CACHE;
  NtfsSizeCacheClasses(Volume);
  Volume->RecordSize = RecordSizeOf(static_cast<INT8>(Sector.U8(NTFS_BOOT_RECORD_SIZE)), Volume->ClusterSize,
                                      BytesPerSector);
}

// Whether Sector is still the boot sector the volume was accepted from:
// the kept copy (geometry, MFT location, serial number) and the signature.
bool IsKeptBootSector(const NTFS_VOLUME *Volume, NtfsBytes Sector) {
  for (UINT32 I = 0; I < NTFS_BOOT_SECTOR_COPY; I++) {
    if (Sector.U8(I) != Volume->BootSector[I]) {
      return false;
    }
  }
  return Sector.U16(NTFS_BOOT_SIGNATURE) == NTFS_BOOT_SIGNATURE_VALUE;
}

}  // namespace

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
    if (!EFI_ERROR(Status) && !IsKeptBootSector(Volume, Sector)) {
      Status = EFI_MEDIA_CHANGED;
    }
  } else if (EFI_ERROR(Status)) {
    Volume->Status = Status;
  } else if (Sector.U16(NTFS_BOOT_SIGNATURE) != NTFS_BOOT_SIGNATURE_VALUE) {
    Status = EFI_UNSUPPORTED;
  } else if (!IsNtfsBootSector(Sector)) {
    Status = EFI_UNSUPPORTED;
    Volume->Status = Status;
  } else {
    TakeGeometry(Volume, Sector);
    Volume->Status = EFI_SUCCESS;
  }
  NtfsFree(Volume, Buffer);
  return Status;
}
