// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

namespace {

// Data the driver does not read: encrypted runs would give ciphertext.
// (Compressed data are decompressed by the stream.)
constexpr UINT16 NTFS_UNREADABLE_DATA = NTFS_ATTR_FLAG_ENCRYPTED;

// Node: a file node; Attributes: its attributes. Opens the node's unnamed
// $DATA stream. The sizes in a directory index are updated lazily by NTFS
// (a hard link's entry above all can be stale), so the node takes them
// from $DATA itself, and its times from $STANDARD_INFORMATION. A Compact
// OS file gets the reader of its compressed stream. Returns EFI_SUCCESS; EFI_ACCESS_DENIED without an unnamed $DATA,
// for encrypted data, or for data a reparse point keeps elsewhere;
// EFI_VOLUME_CORRUPTED for a broken extent map or record chain, compression
// in units other than 16 clusters of at most 4 KiB, or a damaged Compact OS
// file; or a read's or an allocation's status.
EFI_STATUS TakeFileData(NTFS_NODE *Node, NTFS_ATTRIBUTES *Attributes) {
  NTFS_VOLUME *Volume = Node->Volume;
  NTFS_STREAM *Data = &Node->Data;
  EFI_STATUS Status = NtfsTakeStandardTimes(Attributes, &Node->Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NTFS_LOOKUP Opened = NtfsOpenStream(Attributes, NTFS_ATTR_DATA, nullptr, NTFS_CLASS_DIRECT, Data);
  if (Opened.What == NtfsAbsent) {
    return EFI_ACCESS_DENIED;
  }
  if (Opened.What != NtfsFoundIt) {
    return NtfsRequiredStatus(Opened);
  }
  Status = (Data->Flags & NTFS_UNREADABLE_DATA) != 0 ? EFI_ACCESS_DENIED
                                                     : NtfsCheckReparsePoint(Attributes, Data, &Node->Reader);
  if (EFI_ERROR(Status)) {
    NtfsCloseStream(Volume, Data);
    return Status;
  }
  Node->Entry.AllocatedSize = Data->AllocatedSize;
  Node->Entry.RealSize = Data->Size;
  Node->InitializedSize = Data->ValidSize;
  Node->Classified = 1;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NtfsClassifyTarget(NTFS_NODE *Node) {
  if (Node->Classified) {
    return EFI_SUCCESS;
  }
  NTFS_ATTRIBUTES Attributes;
  EFI_STATUS Status = NtfsOpenAttributes(Node->Volume, Node->Entry.FileReference, &Attributes);
  if (!EFI_ERROR(Status)) {
    UINT16 Flags = NtfsBytes(Attributes.Base, Node->Volume->RecordSize).U16(NTFS_RECORD_FLAGS);
    if ((Flags & NTFS_RECORD_IS_DIRECTORY) != 0) {
      Status = NtfsClassifyDirectory(Node, &Attributes);
    } else {
      Status = TakeFileData(Node, &Attributes);
    }
  }
  NtfsCloseAttributes(&Attributes);
  return Status;
}
