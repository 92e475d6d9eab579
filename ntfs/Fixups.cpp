// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Update sequence fixups. FILE records and INDX blocks are written in
// 512-byte strides whatever the sector size; the last two bytes of every
// stride hold the update sequence number U (word 0 of the update sequence
// array), and word i of the array holds the true contents of stride i's
// last two bytes. A stride whose end does not carry U was torn in writing.

#include "OnDisk.h"
#include "Ntfs.h"

// Buffer: a FILE record or INDX block of BufferSize bytes, fixed up in place.
// Returns EFI_SUCCESS (also for a buffer already fixed up, whose update
// sequence number is 0); EFI_NOT_FOUND when the signature is neither
// "FILE" nor "INDX"; EFI_VOLUME_CORRUPTED when the array is empty or lies
// outside the buffer, a stride lies outside it, or a stride does not end
// with the update sequence number (strides before it are then already
// restored; the caller discards the buffer).
EFI_STATUS NtfsApplyFixups(UINT8 *Buffer, UINT32 BufferSize) {
  NtfsBytes Bytes(Buffer, BufferSize);
  UINT32 Signature = Bytes.U32(NTFS_RECORD_SIGNATURE);
  if (!Bytes.Has(NTFS_RECORD_SIGNATURE, sizeof(UINT32)) || (Signature != NTFS_SIGNATURE_FILE && Signature != NTFS_SIGNATURE_INDX)) {
    return EFI_NOT_FOUND;
  }
  if (!Bytes.Has(NTFS_USA_COUNT_FIELD, NTFS_USA_WORD)) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 ArrayOffset = Bytes.U16(NTFS_USA_OFFSET_FIELD);
  UINT32 Count = Bytes.U16(NTFS_USA_COUNT_FIELD);
  if (Count == 0 || !Bytes.Has(ArrayOffset, static_cast<UINT64>(Count) * NTFS_USA_WORD) ||
      static_cast<UINT64>(Count - 1) * NTFS_FIXUP_STRIDE > BufferSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT16 Sequence = Bytes.U16(ArrayOffset);
  if (Sequence == 0) {
    return EFI_SUCCESS;
  }
  for (UINT32 Stride = 1; Stride < Count; Stride++) {
    UINT32 End = Stride * NTFS_FIXUP_STRIDE - NTFS_USA_WORD;
    if (Bytes.U16(End) != Sequence) {
      return EFI_VOLUME_CORRUPTED;
    }
    NtfsPutLe16(Buffer + End, Bytes.U16(ArrayOffset + Stride * NTFS_USA_WORD));
  }
  NtfsPutLe16(Buffer + ArrayOffset, 0);
  return EFI_SUCCESS;
}

EFI_STATUS NtfsCheckRecord(UINT8 *Buffer, UINT32 BufferSize, UINT32 Signature) {
  if (NtfsBytes(Buffer, BufferSize).U32(NTFS_RECORD_SIGNATURE) != Signature) {
    return EFI_NOT_FOUND;
  }
  return NtfsApplyFixups(Buffer, BufferSize);
}
