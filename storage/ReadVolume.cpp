// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Every read of the volume's contents. Metadata (MFT records, index
// blocks) is served cluster by cluster from the cache of its class; file
// data goes from the device straight into the caller's buffer.

#include "DeviceRead.h"

UINT64 NtfsDeviceBytes(const NTFS_VOLUME *Volume) {
  if (Volume->BlockIo == nullptr || Volume->BlockIo->Media == nullptr) {
    return ~0ull;
  }
  const EFI_BLOCK_IO_MEDIA *Media = Volume->BlockIo->Media;
  UINT64 Blocks = Media->LastBlock + 1;
  if (Blocks == 0 || Media->BlockSize == 0 || Blocks > ~0ull / Media->BlockSize) {
    return ~0ull;  // a medium of 2^64 bytes or more: no read reaches its end
  }
  return Blocks * Media->BlockSize;
}

UINT64 NtfsVolumeBytes(const NTFS_VOLUME *Volume) {
  if (Volume->DataSectors > (~0ull >> Volume->SectorShift)) {
    return ~0ull;
  }
  return Volume->DataSectors << Volume->SectorShift;
}

EFI_STATUS NtfsReadDevice(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, VOID *Buffer) {
  // What the volume places past the device's end is not there: a partition
  // cut short or a truncated image. The device would refuse the read as a
  // bad parameter; to the caller it is a fault of the volume.
  UINT64 DeviceBytes = NtfsDeviceBytes(Volume);
  if (Address > DeviceBytes || Length > DeviceBytes - Address) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo = Volume->DiskIo;
  EFI_STATUS Status = DiskIo->ReadDisk(DiskIo, Volume->MediaId, Address, Length, Buffer);
  if ((Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA) && !EFI_ERROR(Volume->MediaLost)) {
    Volume->MediaLost = Status;  // acted on when the protocol operation returns
  }
  return Status;
}

// Volume: the volume; Buffer: Length bytes of destination; Sector and
// Offset: the first byte is (Sector << SectorShift) + Offset; Class:
// NTFS_CLASS_MFT or NTFS_CLASS_INDEX (through the cache) or
// NTFS_CLASS_DIRECT (straight from the device); Reach: the bytes from the
// first on that the stream's extent holds, 0 when not known.
// Returns EFI_SUCCESS; the device's status (a cached read that fails in a
// later piece leaves the earlier pieces in Buffer); EFI_VOLUME_CORRUPTED
// for bytes past the device's last block; EFI_INVALID_PARAMETER
// for a range that does not fit in 64-bit byte addresses or a class without
// cache blocks.
EFI_STATUS NtfsReadVolume(NTFS_VOLUME *Volume, VOID *Buffer, UINT64 Sector, UINT32 Offset, UINT32 Length,
                          UINT32 Class, UINT64 Reach) {
  // A hostile run list can name any cluster; an address that wraps would
  // read the wrong place instead of failing.
  constexpr UINT64 MaxAddress = ~0ull;
  if (Sector > (MaxAddress >> Volume->SectorShift)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Address = (Sector << Volume->SectorShift);
  if (Address > MaxAddress - Offset - Length) {
    return EFI_INVALID_PARAMETER;
  }
  Address += Offset;

  if (Class == NTFS_CLASS_DIRECT) {
    return NtfsReadDevice(Volume, Address, Length, Buffer);
  }
  UINT8 *Destination = static_cast<UINT8 *>(Buffer);
  while (Length > 0) {
    const UINT8 *Source = nullptr;
    UINT32 Piece = 0;
    EFI_STATUS Status = NtfsCacheGetBlock(Volume, Address, Length, Class, &Source, &Piece, Reach);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    NtfsCopyMem(Destination, Source, Piece);
    Destination += Piece;
    Address += Piece;
    Length -= Piece;
    Reach = Reach > Piece ? Reach - Piece : 0;
  }
  return EFI_SUCCESS;
}
