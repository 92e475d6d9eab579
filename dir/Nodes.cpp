// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The node tree: one node per file or directory a caller has reached, linked
// to its parent and listed on the volume in order of creation, so a parent
// always comes before its children. Besides the tree the volume keeps two
// ways to its nodes that cost no walk over all of them: a table by parent
// and folded name, for the path walk to find a node reached before, and the
// list of the nodes nothing refers to, for the sweep of Close. A client
// that opens every entry of a large directory and holds the handles (as the
// Shell's ls does) would otherwise pay for every node made so far on each
// Open and each Close.

#include "Directory.h"

#include <stdint.h>

namespace {

// Units of a null-terminated name, the terminator not counted.
UINT32 NameUnits(const CHAR16 *Name) {
  UINT32 Units = 0;
  while (Name[Units] != 0) {
    Units++;
  }
  return Units;
}

// The bucket of NamedNodes for a child of Parent whose name hashes to Hash.
NTFS_NODE **NamedBucket(NTFS_NODE *Parent, UINT32 Hash) {
  uintptr_t Mixed = reinterpret_cast<uintptr_t>(Parent) / alignof(NTFS_NODE);
  UINT32 Index = (Hash ^ static_cast<UINT32>(Mixed) ^ static_cast<UINT32>(Mixed >> 16)) % NTFS_NAME_BUCKETS;
  return &Parent->Volume->NamedNodes[Index];
}

void UnlinkNamed(NTFS_NODE *Node) {
  for (NTFS_NODE **Link = NamedBucket(Node->Parent, Node->NameHash); *Link != nullptr; Link = &(*Link)->NextNamed) {
    if (*Link == Node) {
      *Link = Node->NextNamed;
      return;
    }
  }
}

}  // namespace

NTFS_NODE *NtfsKnownChild(NTFS_NODE *Directory, const CHAR16 *Name) {
  NTFS_VOLUME *Volume = Directory->Volume;
  UINT32 Hash = NtfsNameHash(Volume, Name);
  for (NTFS_NODE *Node = *NamedBucket(Directory, Hash); Node != nullptr; Node = Node->NextNamed) {
    if (Node->Parent == Directory && Node->NameHash == Hash && NtfsNamesMatch(Volume, Node->Name, Name)) {
      return Node;
    }
  }
  return nullptr;
}

VOID NtfsNoteNodeUse(NTFS_NODE *Node) {
  BOOLEAN Idle = Node->OpenCount == 0 && Node->Children.Count == 0 && !Node->IsRoot;
  if (Idle == (Node->Idle != 0)) {
    return;
  }
  NtfsIdleList IdleNodes(&Node->Volume->IdleNodes);
  if (Idle) {
    IdleNodes.Append(Node);
  } else {
    IdleNodes.Unlink(Node);
  }
  Node->Idle = Idle ? 1 : 0;
}

VOID NtfsReleaseIdleNodes(NTFS_VOLUME *Volume) {
  NtfsIdleList IdleNodes(&Volume->IdleNodes);
  // A parent left idle is appended behind the nodes counted here.
  UINT64 Left = IdleNodes.Count();
  for (NTFS_NODE *Node : IdleNodes) {
    if (Left-- == 0) {
      break;
    }
    NtfsReleaseNode(Node);
  }
}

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
  UINT32 Bytes = (NameUnits(SourceName) + 1) * sizeof(CHAR16);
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
  Node->NameHash = NtfsNameHash(Volume, Name);
  NTFS_NODE **Bucket = NamedBucket(Parent, Node->NameHash);
  Node->NextNamed = *Bucket;
  *Bucket = Node;
  NtfsNoteNodeUse(Parent);
  NtfsNoteNodeUse(Node);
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
  if (Node->Idle) {
    NtfsIdleList(&Volume->IdleNodes).Unlink(Node);
  }
  if (Node->Parent != nullptr) {
    UnlinkNamed(Node);
    NtfsChildList(&Node->Parent->Children).Unlink(Node);
    NtfsNoteNodeUse(Node->Parent);
  }
  NtfsFree(Volume, Node);
  return EFI_SUCCESS;
}
