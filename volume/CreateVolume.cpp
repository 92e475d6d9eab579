// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Creating a volume for a started controller: the record, the boot sector
// and geometry, the record buffer, the cluster cache, and the simple file
// system protocol. Nothing but sector 0 is read; the first OpenVolume
// mounts the volume.

#include "Volume.h"
#include "VolumeInternal.h"

// Volume: a volume with its geometry in force. Returns the record buffer
// size it needs: two cache blocks (clusters up to 64 KiB), two MFT records,
// and never less than NTFS_RECORD_BUFFER_MIN.
UINT32 NtfsRecordBufferBytes(const NTFS_VOLUME *Volume) {
  UINT32 Bytes = NTFS_RECORD_BUFFER_MIN;
  if (2 * Volume->CacheBlockSize > Bytes) {
    Bytes = 2 * Volume->CacheBlockSize;
  }
  if (2 * Volume->RecordSize > Bytes) {
    Bytes = 2 * Volume->RecordSize;
  }
  return Bytes;
}

namespace {

// Volume: a volume whose boot sector was accepted. Obtains the record
// buffer and carves the cluster cache. Returns EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES (what was obtained stays for the caller to discard).
EFI_STATUS ObtainBuffers(NTFS_VOLUME *Volume) {
  UINT32 Bytes = NtfsRecordBufferBytes(Volume);
  VOID *Buffer = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, Bytes, &Buffer, FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Volume->RecordBuffer = static_cast<UINT8 *>(Buffer);
  Volume->RecordBufferSize = Bytes;
  return NtfsCarveCache(Volume);
}

}  // namespace

// DiskIo, BlockIo: the controller's I/O protocols; Controller: its handle.
// Builds the volume record and installs it as the controller's simple file
// system protocol. Returns EFI_SUCCESS; EFI_OUT_OF_RESOURCES when the
// record, the boot-sector buffer, the record buffer or the cache cannot be
// had; the boot sector's status (EFI_UNSUPPORTED for a foreign sector, the
// device's status for a failed read); or EFI_UNSUPPORTED when the protocol
// cannot be installed. On failure nothing stays allocated: a volume that
// was never installed has no handles in its pool.
EFI_STATUS NtfsCreateVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_HANDLE Controller) {
  VOID *Record = nullptr;
  if (EFI_ERROR(gNtfsBootServices->AllocatePool(EfiBootServicesData, sizeof(NTFS_VOLUME), &Record))) {
    return EFI_OUT_OF_RESOURCES;
  }
  NtfsZeroMem(Record, sizeof(NTFS_VOLUME));
  NTFS_VOLUME *Volume = static_cast<NTFS_VOLUME *>(Record);
  Volume->DiskIo = DiskIo;
  Volume->BlockIo = BlockIo;
  Volume->MediaId = BlockIo->Media->MediaId;

  EFI_STATUS Status = NtfsReadBootSector(Volume, 0);
  if (EFI_ERROR(Status)) {
    NtfsFreeVolume(Volume);
    return Status;
  }
  Volume->Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Volume->OpenVolume = NtfsOpenVolume;
  Volume->Signature = NTFS_VOLUME_SIGNATURE;
  Volume->Handle = Controller;

  Status = ObtainBuffers(Volume);
  if (EFI_ERROR(Status)) {
    NtfsFreeVolume(Volume);
    return Status;
  }
  EFI_HANDLE Handle = Controller;
  Status = gNtfsBootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                Volume, static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    NtfsFreeVolume(Volume);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
