// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The node tree: one node per file or directory a caller has reached, linked
// to its parent and listed on the volume in order of creation, so a parent
// always comes before its children.

#include "Directory.h"

namespace {

// Units of a null-terminated name, the terminator not counted.
UINT32 NtfsNameUnits(const CHAR16 *Name) {
  UINT32 Units = 0;
  while (Name[Units] != 0) {
    Units++;
  }
  return Units;
}

}  // namespace

// Source: the directory entry the node is made from; Parent: the directory
// that lists it; Child: receives the new, unclassified node. Returns
// EFI_SUCCESS or an allocation's status (nothing is linked or kept then).
EFI_STATUS NtfsCreateChildNode(NTFS_DIR_ENTRY *Source, NTFS_NODE *Parent, NTFS_NODE **Child) {
  NTFS_VOLUME *Volume = Parent->Volume;
  NTFS_NODE *Node = nullptr;
  EFI_STATUS Status = NtfsAllocateChunks(Volume, sizeof(NTFS_NODE), reinterpret_cast<VOID **>(&Node), TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const CHAR16 *SourceName = Source->Name;
  UINT32 Bytes = (NtfsNameUnits(SourceName) + 1) * sizeof(CHAR16);
  CHAR16 *Name = nullptr;
  Status = NtfsAllocate(Volume, Bytes, reinterpret_cast<VOID **>(&Name), FALSE);
  if (EFI_ERROR(Status)) {
    NtfsFree(Volume, Node);
    return Status;
  }
  NtfsCopyMem(Name, SourceName, Bytes);

  Node->Volume = Volume;
  Node->IsRoot = 0;
  NtfsCopyMem(&Node->Entry, &Source->Head, sizeof(NTFS_ENTRY_HEAD));
  Node->Name = Name;
  Node->Parent = Parent;
  NtfsChildList(&Parent->Children).Append(Node);
  NtfsNodeList(&Volume->Nodes).Append(Node);
  *Child = Node;
  return EFI_SUCCESS;
}

// Node: a node no handle counts on. Gives back its streams (a large extent
// map is a large block); the next Open or listing decodes them afresh.
VOID NtfsDropNodeStreams(NTFS_NODE *Node) {
  NtfsCloseStream(Node->Volume, &Node->Data);
  NtfsCloseStream(Node->Volume, &Node->IndexAllocation);
  NtfsCloseStream(Node->Volume, &Node->IndexBitmap);
  if (Node->Reader != nullptr) {
    NtfsReaderClose(Node->Volume, Node->Reader);
    Node->Reader = nullptr;
  }
  Node->Classified = 0;
}

// Node: the node to release; its parent, if any, is still live. Returns
// EFI_SUCCESS, or EFI_ACCESS_DENIED (nothing changed) while a handle counts
// on it. Its own children are not looked at.
EFI_STATUS NtfsReleaseNode(NTFS_NODE *Node) {
  if (Node->OpenCount != 0) {
    return EFI_ACCESS_DENIED;
  }
  NTFS_VOLUME *Volume = Node->Volume;
  NtfsDropNodeStreams(Node);
  NtfsFree(Volume, Node->Name);
  NtfsNodeList(&Volume->Nodes).Unlink(Node);
  if (Node->Parent != nullptr) {
    NtfsChildList(&Node->Parent->Children).Unlink(Node);
  }
  NtfsFree(Volume, Node);
  return EFI_SUCCESS;
}
