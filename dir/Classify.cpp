// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DirectoryInternal.h"

// Node: the node whose runs are set; Attribute: a non-resident attribute of
// a fixed-up record. Copies no more than the attribute's run bytes and no
// more than the node keeps; a list longer than that is cut, and the decoder
// stops at the cut. Returns EFI_SUCCESS, or EFI_NOT_FOUND when the attribute
// carries no run list inside itself.
EFI_STATUS NtfsCopyNodeRuns(NTFS_NODE *Node, const UINT8 *Attribute) {
  NtfsBytes Runs;
  EFI_STATUS Status = NtfsAttributeRuns(Attribute, &Runs);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  UINT32 Kept = Runs.Length < NTFS_NODE_RUNS_BYTES ? Runs.Length : NTFS_NODE_RUNS_BYTES;
  NtfsZeroMem(Node->Runs, NTFS_NODE_RUNS_BYTES);
  NtfsCopyMem(Node->Runs, Runs.Data, Kept);
  return EFI_SUCCESS;
}

// Record: a fixed-up FILE record of Volume->RecordSize bytes. Value receives
// the resident value of its $INDEX_ROOT. Returns EFI_SUCCESS or EFI_NOT_FOUND.
EFI_STATUS NtfsIndexRootValue(NTFS_VOLUME *Volume, const UINT8 *Record, NtfsBytes *Value) {
  const UINT8 *Root = nullptr;
  EFI_STATUS Status = NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_INDEX_ROOT, &Root);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  return NtfsResidentValue(Root, Value);
}

// Directory: the node to classify; Record: its fixed-up MFT record.
// A directory whose index fits its record has no $INDEX_ALLOCATION: all its
// entries lie in $INDEX_ROOT (IndexState 1). Otherwise the index blocks are
// reached through the allocation's runs, and the root holds entries of its
// own as well (IndexState 2) only when it is longer than an $INDEX_ROOT that
// carries just the end entry. Returns EFI_SUCCESS, or EFI_NOT_FOUND when the
// allocation has no run list.
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *Directory, const UINT8 *Record) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NtfsBytes RootValue;
  const UINT8 *Root = nullptr;
  BOOLEAN HasRoot = !EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_INDEX_ROOT, &Root));
  Directory->IndexBlockSize = 0;
  if (HasRoot && !EFI_ERROR(NtfsResidentValue(Root, &RootValue))) {
    Directory->IndexBlockSize = RootValue.U32(NTFS_INDEX_ROOT_BLOCK_SIZE);
  }

  const UINT8 *Allocation = nullptr;
  if (EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_INDEX_ALLOCATION, &Allocation))) {
    Directory->IndexState = NTFS_INDEX_RESIDENT;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = NtfsCopyNodeRuns(Directory, Allocation);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Directory->IndexState = NTFS_INDEX_RUNS;
  if (HasRoot && NtfsAttributeBytes(Root).U32(NTFS_ATTR_LENGTH) > NTFS_EMPTY_INDEX_ROOT_LENGTH) {
    Directory->IndexState = NTFS_INDEX_ROOT_AND_RUNS;
  }
  return EFI_SUCCESS;
}
