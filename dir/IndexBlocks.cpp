// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A directory's index blocks, read through its $I30 streams: the INDX
// blocks of $INDEX_ALLOCATION and the $BITMAP that says which of them are
// in use. NTFS frees an index block by clearing its bit and leaves the old
// contents in place, so a block is only walked when its bit is set.

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

constexpr UINT32 NTFS_BITS_PER_BYTE = 8;

}  // namespace

UINT64 NtfsIndexBlockCount(NTFS_NODE *Directory) {
  if (!Directory->IndexAllocation.Open || Directory->IndexBlockSize == 0) {
    return 0;
  }
  return Directory->IndexAllocation.Size / Directory->IndexBlockSize;
}

NTFS_LOOKUP NtfsIndexBlockInUse(NTFS_NODE *Directory, UINT64 Index, BOOLEAN *InUse) {
  *InUse = FALSE;
  if (Index >= NtfsIndexBlockCount(Directory)) {
    return NtfsLookupResult(NtfsAbsent);
  }
  NTFS_STREAM *Bitmap = &Directory->IndexBitmap;
  if (!Bitmap->Open) {
    *InUse = TRUE;
    return NtfsLookupResult(NtfsFoundIt);
  }
  UINT64 ByteIndex = Index / NTFS_BITS_PER_BYTE;
  if (ByteIndex >= Bitmap->Size) {
    return NtfsLookupResult(NtfsAbsent);
  }
  UINT8 Byte = 0;
  EFI_STATUS Status = NtfsReadStream(Directory->Volume, Bitmap, ByteIndex, sizeof(Byte), &Byte);
  if (EFI_ERROR(Status)) {
    return NtfsLookupOf(Status);
  }
  *InUse = (Byte & (1u << (Index % NTFS_BITS_PER_BYTE))) != 0;
  return NtfsLookupResult(NtfsFoundIt);
}

NTFS_LOOKUP NtfsReadIndexBlock(NTFS_NODE *Directory, UINT64 Index, UINT8 *Buffer) {
  if (Index >= NtfsIndexBlockCount(Directory)) {
    return NtfsLookupResult(NtfsAbsent);
  }
  UINT32 BlockSize = Directory->IndexBlockSize;
  EFI_STATUS Status = NtfsReadStream(Directory->Volume, &Directory->IndexAllocation, Index * BlockSize, BlockSize, Buffer);
  if (EFI_ERROR(Status)) {
    return NtfsLookupOf(Status);
  }
  if (EFI_ERROR(NtfsCheckRecord(Buffer, BlockSize, NTFS_SIGNATURE_INDX))) {
    return NtfsLookupResult(NtfsDamaged);
  }
  return NtfsLookupResult(NtfsFoundIt);
}
