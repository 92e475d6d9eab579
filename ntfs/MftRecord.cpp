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

// Whether the RecordSize bytes at Offset lie inside the open $MFT stream.
bool InMftStream(const NTFS_STREAM *Mft, UINT64 Offset, UINT32 RecordSize) {
  return Mft->Open && Offset <= Mft->Size && RecordSize <= Mft->Size - Offset;
}

}  // namespace

// Volume: a mounted volume (its $MFT stream open); FileReference: the record
// number in its low 48 bits (the sequence number above is ignored);
// Buffer: at least the volume's RecordSize bytes, receiving the fixed-up
// record. Returns found; damaged for what the volume's structures say (a
// record beyond the runs of $MFT or past the buffer, a map that contradicts
// itself, a cluster past the disk, no "FILE" signature, failed fixups); the
// device's status (EFI_DEVICE_ERROR, EFI_MEDIA_CHANGED, ...) when a read
// fails.
NTFS_LOOKUP NtfsFindMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer) {
  UINT64 Number = FileReference & NTFS_RECORD_NUMBER_MASK;
  UINT32 RecordSize = Volume->RecordSize != 0 ? Volume->RecordSize : NTFS_DEFAULT_RECORD_SIZE;
  if (Buffer == Volume->RecordBuffer && Volume->RecordBufferSize != 0 && RecordSize > Volume->RecordBufferSize) {
    return NtfsLookupResult(NtfsDamaged);
  }
  if (Number > ~0ull / RecordSize || !InMftStream(&Volume->Mft, Number * RecordSize, RecordSize)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  NTFS_LOOKUP Read = NtfsLookupOf(NtfsReadStream(Volume, &Volume->Mft, Number * RecordSize, RecordSize, Buffer));
  if (Read.What != NtfsFoundIt) {
    return Read;
  }
  if (EFI_ERROR(NtfsCheckRecord(Buffer, RecordSize, NTFS_SIGNATURE_FILE))) {
    return NtfsLookupResult(NtfsDamaged);
  }
  return Read;
}

// The same as the status a caller sees: EFI_NOT_FOUND for a damaged record.
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *Volume, UINT64 FileReference, UINT8 *Buffer) {
  return NtfsLookupStatus(NtfsFindMftRecord(Volume, FileReference, Buffer));
}
