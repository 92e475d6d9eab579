// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

// Index blocks the driver takes: a power of two from one fixup stride
// (512 bytes, the least an INDX block can be) to 64 KiB.
constexpr UINT32 NTFS_MIN_INDEX_BLOCK = 512;
constexpr UINT32 NTFS_MAX_INDEX_BLOCK = 65536;

bool IsIndexBlockSize(UINT32 Size) {
  return Size >= NTFS_MIN_INDEX_BLOCK && Size <= NTFS_MAX_INDEX_BLOCK && (Size & (Size - 1)) == 0;
}

}  // namespace

EFI_STATUS NtfsIndexRootValue(NTFS_ATTRIBUTES *Attributes, NtfsBytes *Value) {
  return NtfsLookupStatus(NtfsFileAttributeValue(Attributes, NTFS_ATTR_INDEX_ROOT, NTFS_FILE_NAME_INDEX, Value));
}

// Attributes: a directory's attributes. TRUE when its $I30 $INDEX_ROOT is
// longer than one that carries just the end entry.
BOOLEAN NtfsIndexRootHasEntries(NTFS_ATTRIBUTES *Attributes) {
  NtfsBytes Root;
  return !EFI_ERROR(NtfsFindFileAttribute(Attributes, NTFS_ATTR_INDEX_ROOT, NTFS_FILE_NAME_INDEX, &Root)) &&
         Root.U32(NTFS_ATTR_LENGTH) > NTFS_EMPTY_INDEX_ROOT_LENGTH;
}

BOOLEAN NtfsHasIndexAllocation(NTFS_ATTRIBUTES *Attributes) {
  NtfsBytes Attribute;
  return NtfsFindFileAttribute(Attributes, NTFS_ATTR_INDEX_ALLOCATION, NTFS_FILE_NAME_INDEX, &Attribute) != EFI_NOT_FOUND;
}

// Directory: the node to classify (streams it holds are closed first);
// Attributes: its attributes. The node takes the directory's own times.
// A directory whose index fits its record has no $INDEX_ALLOCATION: all its
// entries lie in $INDEX_ROOT. Otherwise the index blocks are read through
// the $I30 allocation stream, and the root holds entries of its own as well
// only when it is longer than an $INDEX_ROOT that carries just the end
// entry. An allocation or bitmap
// whose map is broken leaves the allocation closed: the listing ends with
// the root's entries, and no block is read without its bitmap.
// Returns EFI_SUCCESS, or the status of a failed read or allocation.
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *Directory, NTFS_ATTRIBUTES *Attributes) {
  NTFS_VOLUME *Volume = Directory->Volume;
  EFI_STATUS Status = NtfsTakeStandardTimes(Attributes, &Directory->Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsCloseStream(Volume, &Directory->IndexAllocation);
  NtfsCloseStream(Volume, &Directory->IndexBitmap);
  Directory->Classified = 0;
  Directory->IndexBlockSize = 0;
  NtfsBytes RootValue;
  if (!EFI_ERROR(NtfsIndexRootValue(Attributes, &RootValue)) &&
      IsIndexBlockSize(RootValue.U32(NTFS_INDEX_ROOT_BLOCK_SIZE))) {
    Directory->IndexBlockSize = RootValue.U32(NTFS_INDEX_ROOT_BLOCK_SIZE);
  }
  NTFS_LOOKUP Opened = NtfsOpenStream(Attributes, NTFS_ATTR_INDEX_ALLOCATION, NTFS_FILE_NAME_INDEX,
                                      NTFS_CLASS_INDEX, &Directory->IndexAllocation);
  if (Opened.What == NtfsAbsent) {
    Directory->Classified = 1;
    return EFI_SUCCESS;
  }
  if (Opened.What == NtfsFoundIt) {
    Opened = NtfsOpenStream(Attributes, NTFS_ATTR_BITMAP, NTFS_FILE_NAME_INDEX, NTFS_CLASS_INDEX,
                            &Directory->IndexBitmap);
    if (Opened.What == NtfsAbsent) {
      Opened = NtfsLookupResult(NtfsFoundIt);
    }
  }
  if (Opened.What == NtfsDamaged) {
    NtfsCloseStream(Volume, &Directory->IndexAllocation);
    Opened = NtfsLookupResult(NtfsFoundIt);
  }
  if (Opened.What != NtfsFoundIt) {
    NtfsCloseStream(Volume, &Directory->IndexAllocation);
    return Opened.Status;
  }
  Directory->Classified = 1;
  return EFI_SUCCESS;
}
