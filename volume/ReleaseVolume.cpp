// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Giving a volume's memory back. A volume that Stop has let go of can still
// be reached through the handles callers hold: their records lie in its
// private pool, and each names the volume. So Stop gives back at once what
// no handle needs (the record buffer, the cache) and the record and its pool
// only once no handle record remains; the last Close of a stopped volume's
// handle gives back the rest. Nothing of a stopped volume outlives its last
// handle, so connecting and disconnecting a disk again and again costs no
// memory.

#include "VolumeInternal.h"

// Gives back the record buffer and the cache memory, if the volume has them.
static VOID NtfsReleaseBuffers(NTFS_VOLUME *Volume) {
  if (Volume->RecordBuffer != nullptr) {
    NtfsFree(Volume, Volume->RecordBuffer);
    Volume->RecordBuffer = nullptr;
    Volume->RecordBufferSize = 0;
  }
  if (Volume->CacheMemory != nullptr) {
    gNtfsBootServices->FreePool(Volume->CacheMemory);
    Volume->CacheMemory = nullptr;
    NtfsZeroMem(&Volume->CacheBlocks, sizeof(Volume->CacheBlocks));
  }
}

VOID NtfsFreeVolume(NTFS_VOLUME *Volume) {
  NtfsReleaseBuffers(Volume);
  NtfsReleasePoolPages(Volume);
  Volume->Signature = 0;
  gNtfsBootServices->FreePool(Volume);
}

// Volume: a volume whose protocol is uninstalled and whose disk I/O is
// closed, under the lock. Its handles answer EFI_NO_MEDIA from now on.
VOID NtfsStopVolume(NTFS_VOLUME *Volume) {
  NtfsInvalidateVolume(Volume, EFI_NO_MEDIA);
  NtfsReleaseBuffers(Volume);
  Volume->Stopped = 1;
  if (Volume->HandleRecords == 0) {
    NtfsFreeVolume(Volume);
  }
}
