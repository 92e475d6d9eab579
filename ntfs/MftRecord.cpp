// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Locating and reading MFT records. Record N lies N * RecordSize bytes into
// the contents of $MFT, whose clusters the runs in MftRuns place on the
// volume. A record may begin in one run and end in the next (512-byte
// clusters, a run of an odd number of clusters), so it is read piece by
// piece, each piece through the runs.

#include "NtfsDriver.h"

namespace {

constexpr UINT32 NTFS_DEFAULT_RECORD_SIZE = 1024;

// Whether Count * Size stays below 2^64; Product receives it.
bool NtfsMultiply(UINT64 Count, UINT64 Size, UINT64 *Product) {
  if (Size != 0 && Count > ~0ull / Size) {
    return false;
  }
  *Product = Count * Size;
  return true;
}

// Reads Length bytes from byte Position of the contents of $MFT into
// Buffer, through MftRuns. Returns EFI_SUCCESS; EFI_NOT_FOUND when the runs
// end first or name a cluster past the 64-bit byte range (or past the
// device, which answers EFI_INVALID_PARAMETER); else the device's status.
EFI_STATUS NtfsReadMftBytes(NTFS_VOLUME *Volume, UINT64 Position, UINT32 Length, UINT8 *Buffer) {
  const UINT8 *Cursor = Volume->MftRuns;
  const UINT8 *End = Volume->MftRuns + NTFS_MFT_RUNS_BYTES;
  UINT64 Lcn = 0;
  UINT32 BytesPerSector = static_cast<UINT32>(1) << Volume->SectorShift;
  while (Length > 0) {
    UINT64 Clusters = 0;
    if (EFI_ERROR(NtfsDecodeRun(&Cursor, End, &Clusters, &Lcn, TRUE))) {
      return EFI_NOT_FOUND;
    }
    UINT64 RunBytes = 0;
    if (!NtfsMultiply(Clusters, Volume->ClusterSize, &RunBytes)) {
      RunBytes = ~0ull;  // longer than any position can reach
    }
    if (Position >= RunBytes) {
      Position -= RunBytes;
      continue;
    }
    UINT64 RunStart = 0;
    if (!NtfsMultiply(Lcn, Volume->ClusterSize, &RunStart) || RunStart > ~0ull - Position) {
      return EFI_NOT_FOUND;
    }
    UINT64 Address = RunStart + Position;
    UINT64 Left = RunBytes - Position;
    UINT32 Piece = Left < Length ? static_cast<UINT32>(Left) : Length;
    EFI_STATUS Status = NtfsReadVolume(Volume, Buffer, Address >> Volume->SectorShift,
                                       static_cast<UINT32>(Address & (BytesPerSector - 1)), Piece, NTFS_CLASS_MFT);
    if (EFI_ERROR(Status)) {
      return Status == EFI_INVALID_PARAMETER ? EFI_NOT_FOUND : Status;
    }
    Buffer += Piece;
    Length -= Piece;
    Position = 0;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Volume: a mounted volume (MftRuns filled); FileReference: the record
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
  UINT64 Position = 0;
  if (!NtfsMultiply(FileReference & NTFS_RECORD_NUMBER_MASK, RecordSize, &Position)) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = NtfsReadMftBytes(Volume, Position, RecordSize, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NtfsBytes(Buffer, RecordSize).U32(0) != NTFS_SIGNATURE_FILE || EFI_ERROR(NtfsApplyFixups(Buffer, RecordSize))) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
