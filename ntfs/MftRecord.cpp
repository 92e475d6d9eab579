// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reading MFT records. Record N lies N * RecordSize bytes into the contents
// of $MFT, read through the volume's $MFT stream like any other stream: a
// record may begin in one extent and end in the next (512-byte clusters, a
// run of an odd number of clusters), which the stream reader handles.

#include "OnDisk.h"
#include "Ntfs.h"

namespace {

constexpr UINT32 NTFS_DEFAULT_RECORD_SIZE = 1024;

}  // namespace

// Volume: a mounted volume (its $MFT stream open); FileReference: the record
// number in its low 48 bits (the sequence number above is ignored);
// Buffer: at least the volume's RecordSize bytes, receiving the fixed-up
// record. Returns EFI_SUCCESS; the device's status (EFI_DEVICE_ERROR,
// EFI_MEDIA_CHANGED, ...) when a read fails; EFI_NOT_FOUND for what the
// volume's structures say: a record beyond the runs of $MFT, no "FILE"
// signature, failed fixups.
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer) {
  UINT32 RecordSize = Volume->RecordSize != 0 ? Volume->RecordSize : NTFS_DEFAULT_RECORD_SIZE;
  if (Buffer == Volume->RecordBuffer && Volume->RecordBufferSize != 0 && RecordSize > Volume->RecordBufferSize) {
    return EFI_NOT_FOUND;
  }
  UINT64 Number = FileReference & NTFS_RECORD_NUMBER_MASK;
  if (Number > ~0ull / RecordSize) {
    return EFI_NOT_FOUND;
  }
  // Past the end of $MFT, a map that contradicts itself, a cluster past the
  // disk: the structures say there is no such record. A device's own
  // failure passes up as it is.
  EFI_STATUS Status = NtfsReadStream(Volume, &Volume->Mft, Number * RecordSize, RecordSize, Buffer);
  if (EFI_ERROR(Status)) {
    return NtfsIsStructuralFailure(Status) ? EFI_NOT_FOUND : Status;
  }
  if (EFI_ERROR(NtfsCheckRecord(Buffer, RecordSize, NTFS_SIGNATURE_FILE))) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
