// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DirectoryInternal.h"

// Node: a file node; Record: its fixed-up MFT record. The sizes in a
// directory index are updated lazily by NTFS (a hard link's entry above all
// can be stale), so the node takes them from $DATA itself. Returns
// EFI_SUCCESS, EFI_ACCESS_DENIED without $DATA, EFI_NOT_FOUND when a
// non-resident $DATA has no run list.
static EFI_STATUS NtfsTakeFileData(NTFS_NODE *Node, const UINT8 *Record) {
  const UINT8 *Data = nullptr;
  if (EFI_ERROR(NtfsFindAttribute(Record, Node->Volume->RecordSize, NTFS_ATTR_DATA, &Data))) {
    return EFI_ACCESS_DENIED;
  }
  if (NtfsAttributeBytes(Data).U8(NTFS_ATTR_NON_RESIDENT) == 0) {
    Node->IndexState = NTFS_INDEX_RESIDENT;
  } else {
    EFI_STATUS Status = NtfsCopyNodeRuns(Node, Data);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Node->IndexState = NTFS_INDEX_RUNS;
  }

  NTFS_DATA_SIZES Sizes;
  if (EFI_ERROR(NtfsAttributeSizes(Data, &Sizes))) {
    Node->InitializedSize = Node->Entry.RealSize;
    return EFI_SUCCESS;
  }
  Node->Entry.AllocatedSize = Sizes.AllocatedSize;
  Node->Entry.RealSize = Sizes.RealSize;
  // Past the initialized size a file reads as zeros; it never lies past
  // the end of the data.
  Node->InitializedSize = Sizes.InitializedSize < Sizes.RealSize ? Sizes.InitializedSize : Sizes.RealSize;
  return EFI_SUCCESS;
}

EFI_STATUS NtfsOpenTarget(NTFS_NODE *Node, NTFS_FILE_HANDLE **NewHandle, UINT64 OpenMode) {
  if (!Node->IsRoot) {
    NTFS_VOLUME *Volume = Node->Volume;
    const UINT8 *Record = Volume->RecordBuffer;
    // A failed read may have dropped the volume and Node with it.
    EFI_STATUS Status = NtfsReadMftRecord(Volume, Node->Entry.FileReference, Volume->RecordBuffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT16 Flags = NtfsBytes(Record, Volume->RecordSize).U16(NTFS_RECORD_FLAGS);
    if ((Flags & NTFS_RECORD_IS_DIRECTORY) != 0) {
      Status = NtfsClassifyDirectory(Node, Record);
    } else {
      Status = NtfsTakeFileData(Node, Record);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return NtfsCreateFileHandle(Node, NewHandle, OpenMode);
}
