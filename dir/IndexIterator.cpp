// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The cursor of a directory listing: an in-order walk of the index B+ tree,
// so entries come in the index's collation order, as the volume's own
// system lists them. The cursor holds one node per level of the path from
// the root to the current entry (the directory's record for the root, an
// INDX block below it) and its place in each, so every Read costs O(1)
// amortized and every block of the tree is read once per listing. Its
// memory comes from AllocatePool and goes back when the listing reaches its
// end, restarts, or its handle is closed or cut off.

#include "DirectoryInternal.h"

struct NTFS_INDEX_LEVEL {
  UINT8 *Buffer;  // the root's record, or an INDX block
  NTFS_INDEX_NODE Node;
  UINT32 Offset;  // of the current entry in Node
  UINT64 Index;   // block number, below the root
  BOOLEAN SubnodeDone;  // the current entry's subnode was listed (or skipped)
};

struct NTFS_INDEX_CURSOR {
  UINT32 Depth;  // level of the current entry; 0 is the root
  // Blocks the listing may still read: a tree reads each of its blocks
  // once, so a damaged one that shares or loops its subnodes stops here.
  UINT64 BlocksLeft;
  NTFS_INDEX_LEVEL Levels[NTFS_INDEX_MAX_DEPTH + 1];
};

static VOID *NtfsListingAllocate(UINTN Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gNtfsBootServices->AllocatePool(EfiBootServicesData, Size, &Block))) {
    return nullptr;
  }
  return Block;
}

VOID NtfsListingRelease(NTFS_FILE_HANDLE *Handle) {
  NTFS_INDEX_CURSOR *Cursor = Handle->Listing;
  if (Cursor == nullptr) {
    return;
  }
  for (NTFS_INDEX_LEVEL &Level : Cursor->Levels) {
    if (Level.Buffer != nullptr) {
      gNtfsBootServices->FreePool(Level.Buffer);
    }
  }
  gNtfsBootServices->FreePool(Cursor);
  Handle->Listing = nullptr;
}

// Handle: a directory handle without a cursor. Sets one on the root node.
// Returns EFI_SUCCESS, EFI_END_OF_FILE for a directory without a usable
// root node (it lists nothing), EFI_NOT_FOUND when its record cannot be
// read, or EFI_OUT_OF_RESOURCES. Handle->Node is NULL afterwards when a
// read lost the medium (the cursor went with the handle).
static EFI_STATUS NtfsListingStart(NTFS_FILE_HANDLE *Handle) {
  NTFS_NODE *Directory = Handle->Node;
  NTFS_VOLUME *Volume = Directory->Volume;
  NTFS_INDEX_CURSOR *Cursor = static_cast<NTFS_INDEX_CURSOR *>(NtfsListingAllocate(sizeof(NTFS_INDEX_CURSOR)));
  if (Cursor == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  NtfsZeroMem(Cursor, sizeof(*Cursor));
  Handle->Listing = Cursor;
  NTFS_INDEX_LEVEL *Root = &Cursor->Levels[0];
  Root->Buffer = static_cast<UINT8 *>(NtfsListingAllocate(Volume->RecordSize));
  if (Root->Buffer == nullptr) {
    NtfsListingRelease(Handle);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = NtfsReadIndexRoot(Directory, Root->Buffer, &Root->Node);
  if (Handle->Node == nullptr) {
    return Handle->Status;
  }
  if (EFI_ERROR(Status)) {
    NtfsListingRelease(Handle);
    return Status == EFI_VOLUME_CORRUPTED ? EFI_END_OF_FILE : Status;
  }
  Cursor->BlocksLeft = NtfsIndexBlockCount(Directory);
  if (Handle->Node == nullptr) {
    return Handle->Status;
  }
  Root->Offset = Root->Node.First;
  return EFI_SUCCESS;
}

// Cursor: at an entry with a subnode not yet listed. Moves one level down
// to that subnode's first entry. A subnode that cannot be part of the tree
// (outside the allocation, free, damaged, already on the path, past the
// depth limit or the block budget) is skipped quietly. Returns EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or a device read's status (nothing moved; the
// handle may have been cut off).
static EFI_STATUS NtfsListingDescend(NTFS_FILE_HANDLE *Handle, NTFS_INDEX_CURSOR *Cursor, UINT64 Vcn) {
  NTFS_NODE *Directory = Handle->Node;
  NTFS_INDEX_LEVEL *Parent = &Cursor->Levels[Cursor->Depth];
  if (Cursor->Depth == NTFS_INDEX_MAX_DEPTH || Cursor->BlocksLeft == 0) {
    Parent->SubnodeDone = TRUE;
    return EFI_SUCCESS;
  }
  NTFS_INDEX_LEVEL *Child = Parent + 1;
  if (Child->Buffer == nullptr) {
    Child->Buffer = static_cast<UINT8 *>(NtfsListingAllocate(Directory->IndexBlockSize));
    if (Child->Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT64 Index = 0;
  NTFS_INDEX_NODE Node;
  EFI_STATUS Status = NtfsReadIndexNode(Directory, Vcn, Child->Buffer, &Index, &Node);
  if (Handle->Node == nullptr) {
    return Handle->Status;
  }
  if (Status == EFI_NOT_FOUND) {
    Parent->SubnodeDone = TRUE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Level = 1; Level <= Cursor->Depth; Level++) {
    if (Cursor->Levels[Level].Index == Index) {
      Parent->SubnodeDone = TRUE;
      return EFI_SUCCESS;
    }
  }
  Cursor->BlocksLeft--;
  Parent->SubnodeDone = TRUE;
  Child->Node = Node;
  Child->Offset = Node.First;
  Child->Index = Index;
  Child->SubnodeDone = FALSE;
  Cursor->Depth++;
  return EFI_SUCCESS;
}

EFI_STATUS NtfsListingPeek(NTFS_FILE_HANDLE *Handle, NTFS_DIR_ENTRY *Entry, BOOLEAN *Found) {
  *Found = FALSE;
  if (Handle->ListingEnded) {
    return EFI_SUCCESS;
  }
  if (Handle->Listing == nullptr) {
    EFI_STATUS Status = NtfsListingStart(Handle);
    if (Status == EFI_END_OF_FILE) {
      Handle->ListingEnded = 1;
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  NTFS_INDEX_CURSOR *Cursor = Handle->Listing;
  for (;;) {
    NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
    NTFS_INDEX_ENTRY Current;
    // A node that ends before its end entry is damaged: it ends there.
    BOOLEAN Valid = NtfsIndexEntryAt(&Level->Node, Level->Offset, &Current);
    if (Valid && Current.HasSubnode && !Level->SubnodeDone) {
      EFI_STATUS Status = NtfsListingDescend(Handle, Cursor, Current.SubnodeVcn);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      continue;
    }
    if (Valid && !Current.IsLast) {
      if (NtfsAcceptIndexEntry(Handle->Node, &Current, &Entry->Head)) {
        NtfsIndexEntryName(&Current, Entry->Name);
        *Found = TRUE;
        return EFI_SUCCESS;
      }
      NtfsListingAdvance(Handle);
      continue;
    }
    if (Cursor->Depth == 0) {
      NtfsListingRelease(Handle);
      Handle->ListingEnded = 1;
      return EFI_SUCCESS;
    }
    Cursor->Depth--;
  }
}

VOID NtfsListingAdvance(NTFS_FILE_HANDLE *Handle) {
  NTFS_INDEX_CURSOR *Cursor = Handle->Listing;
  if (Cursor == nullptr) {
    return;
  }
  NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
  NTFS_INDEX_ENTRY Current;
  if (NtfsIndexEntryAt(&Level->Node, Level->Offset, &Current)) {
    Level->Offset += Current.Length;
  }
  Level->SubnodeDone = FALSE;
}
