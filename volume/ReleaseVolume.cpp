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

#include "Volume.h"

// Volume: a volume whose protocol is uninstalled and whose disk I/O is
// closed, under the lock. Its handles answer EFI_NO_MEDIA from now on.
VOID NtfsStopVolume(NTFS_VOLUME *Volume) {
  NtfsInvalidateVolume(Volume, EFI_NO_MEDIA);
  NtfsReleaseVolumeBuffers(Volume);
  Volume->Stopped = 1;
  if (Volume->HandleRecords == 0) {
    NtfsFreeVolume(Volume);
  }
}
