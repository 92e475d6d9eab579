// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Giving a volume's memory back: the buffers no handle needs, and the record
// with its private pool once no handle record remains in it.

#include "Storage.h"

VOID NtfsReleaseVolumeBuffers(NTFS_VOLUME *Volume) {
  if (Volume->RecordBuffer != nullptr) {
    NtfsFree(Volume, Volume->RecordBuffer);
    Volume->RecordBuffer = nullptr;
    Volume->RecordBufferSize = 0;
  }
  NtfsFreeCache(Volume);
}

VOID NtfsFreeVolume(NTFS_VOLUME *Volume) {
  NtfsReleaseVolumeBuffers(Volume);
  NtfsReleasePoolPages(Volume);
  Volume->Signature = 0;
  gNtfsBootServices->FreePool(Volume);
}

