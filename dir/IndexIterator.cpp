// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The one walker of a directory's index B+ tree: a cursor that walks it in
// order, so entries come in the index's collation order, as the volume's
// own system lists them. A listing steps it from the first entry; Open's
// lookup (IndexSearch.cpp) seeks it to a name and steps it over the names
// equal to it. The cursor holds one node per level of the path from the
// root to the current entry (the directory's record for the root, an INDX
// block below it) and its place in each, so every step costs O(1)
// amortized and every block of the tree is read once per walk. A lookup's
// cursor is lighter: one block buffer serves every level below the root,
// as a seek only goes down; the few steps back up that a walk over equal
// names takes read the level's block again, from the cluster cache. Its
// memory comes from the volume's pool. A listing keeps its cursor in the
// handle and gives it back when the listing reaches its end, restarts, or
// its handle is closed or cut off; a lookup gives back its own.
//
// A damaged tree is judged here and only here: a subnode that cannot be
// part of the tree is skipped the same way whether a listing or a lookup
// meets it, so a name a listing leaves out is one Open does not find.

#include "DirectoryInternal.h"

namespace {

// No level's block: a one-block cursor's buffer holds nothing it can use.
constexpr UINT32 NTFS_INDEX_NO_LEVEL = ~0u;

VOID *CursorAllocate(NTFS_VOLUME *Volume, UINT32 Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, Size, &Block, FALSE))) {
    return nullptr;
  }
  return Block;
}

// Cursor: at an entry whose subnode Vcn was not walked yet. Moves one level
// down to the subnode's first entry. This is where a walk meets a subnode
// that cannot be part of the tree and skips it quietly: one outside the
// allocation, free or damaged (NtfsReadIndexNode), one already on the path
// (a loop), one past the depth limit, and any block past the budget (a
// tree that shares its blocks between subnodes). No other code follows a
// subnode. Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES, or a device read's
// status (nothing moved).
EFI_STATUS CursorDescend(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, UINT64 Vcn) {
  NTFS_INDEX_LEVEL *Parent = &Cursor->Levels[Cursor->Depth];
  if (Cursor->Depth == NTFS_INDEX_MAX_DEPTH || Cursor->BlocksLeft == 0) {
    Parent->SubnodeDone = TRUE;
    return EFI_SUCCESS;
  }
  NTFS_INDEX_LEVEL *Child = Parent + 1;
  NTFS_INDEX_LEVEL *Owner = Cursor->OneBlock ? &Cursor->Levels[1] : Child;
  if (Owner->Buffer == nullptr) {
    Owner->Buffer = static_cast<UINT8 *>(CursorAllocate(Cursor->Volume, Directory->IndexBlockSize));
    if (Owner->Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT64 Index = 0;
  NTFS_INDEX_NODE Node;
  Cursor->Loaded = NTFS_INDEX_NO_LEVEL;
  NTFS_LOOKUP Read = NtfsReadIndexNode(Directory, Vcn, Owner->Buffer, &Index, &Node);
  if (Read.What == NtfsDeviceStatus) {
    return Read.Status;
  }
  if (Read.What != NtfsFoundIt) {
    Parent->SubnodeDone = TRUE;
    return EFI_SUCCESS;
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
  Child->Vcn = Vcn;
  Child->SubnodeDone = FALSE;
  Cursor->Depth++;
  Cursor->Loaded = Cursor->Depth;
  return EFI_SUCCESS;
}

// A one-block cursor come back to a level whose block another level's
// replaced: reads it again. A block that no longer reads as it did ends its
// level. Returns EFI_SUCCESS or a device read's status (read again next time).
EFI_STATUS CursorReload(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor) {
  if (Cursor->Depth == 0) {
    Cursor->Loaded = 0;  // the root has a buffer of its own
    return EFI_SUCCESS;
  }
  NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
  UINT64 Index = 0;
  NTFS_INDEX_NODE Node;
  NTFS_LOOKUP Read = NtfsReadIndexNode(Directory, Level->Vcn, Cursor->Levels[1].Buffer, &Index, &Node);
  if (Read.What == NtfsDeviceStatus) {
    return Read.Status;
  }
  Level->Node = Read.What == NtfsFoundIt ? Node : NTFS_INDEX_NODE{};
  Cursor->Loaded = Cursor->Depth;
  return EFI_SUCCESS;
}

}  // namespace

NTFS_LOOKUP NtfsCursorOpen(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, BOOLEAN OneBlock) {
  NTFS_VOLUME *Volume = Directory->Volume;
  Cursor->Volume = Volume;
  Cursor->Depth = 0;
  Cursor->OneBlock = OneBlock;
  Cursor->Loaded = 0;
  Cursor->BlocksLeft = 0;
  // A level's other fields are set when the walk steps down to it.
  for (NTFS_INDEX_LEVEL &Level : Cursor->Levels) {
    Level.Buffer = nullptr;
    Level.SubnodeDone = FALSE;
  }
  NTFS_INDEX_LEVEL *Root = &Cursor->Levels[0];
  Root->Buffer = static_cast<UINT8 *>(CursorAllocate(Volume, Volume->RecordSize));
  NTFS_LOOKUP Result = Root->Buffer == nullptr ? NTFS_LOOKUP{NtfsDeviceStatus, EFI_OUT_OF_RESOURCES}
                                               : NtfsReadIndexRoot(Directory, Root->Buffer, &Root->Node);
  if (Result.What != NtfsFoundIt) {
    NtfsCursorClose(Cursor);
    return Result;
  }
  Cursor->BlocksLeft = NtfsIndexBlockCount(Directory);
  Root->Offset = Root->Node.First;
  return Result;
}

VOID NtfsCursorClose(NTFS_INDEX_CURSOR *Cursor) {
  for (NTFS_INDEX_LEVEL &Level : Cursor->Levels) {
    if (Level.Buffer != nullptr) {
      NtfsFree(Cursor->Volume, Level.Buffer);
      Level.Buffer = nullptr;
    }
  }
}

NTFS_LOOKUP NtfsCursorStart(NTFS_NODE *Directory, NTFS_INDEX_CURSOR **Out) {
  NTFS_VOLUME *Volume = Directory->Volume;
  auto *Cursor = static_cast<NTFS_INDEX_CURSOR *>(CursorAllocate(Volume, sizeof(NTFS_INDEX_CURSOR)));
  if (Cursor == nullptr) {
    return NTFS_LOOKUP{NtfsDeviceStatus, EFI_OUT_OF_RESOURCES};
  }
  NTFS_LOOKUP Result = NtfsCursorOpen(Directory, Cursor, FALSE);
  if (Result.What != NtfsFoundIt) {
    NtfsFree(Volume, Cursor);
    return Result;
  }
  *Out = Cursor;
  return Result;
}

VOID NtfsCursorFree(NTFS_INDEX_CURSOR *Cursor) {
  NtfsCursorClose(Cursor);
  NtfsFree(Cursor->Volume, Cursor);
}

EFI_STATUS NtfsCursorSettle(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, NTFS_INDEX_ENTRY *Entry,
                            BOOLEAN *AtEnd) {
  *AtEnd = FALSE;
  for (;;) {
    EFI_STATUS Status = EFI_SUCCESS;
    if (Cursor->OneBlock && Cursor->Loaded != Cursor->Depth) {
      Status = CursorReload(Directory, Cursor);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
    // A node that ends before its end entry is damaged: it ends there.
    BOOLEAN Valid = NtfsIndexEntryAt(&Level->Node, Level->Offset, Entry);
    if (Valid && Entry->HasSubnode && !Level->SubnodeDone) {
      Status = CursorDescend(Directory, Cursor, Entry->SubnodeVcn);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      continue;
    }
    if (Valid && !Entry->IsLast) {
      return EFI_SUCCESS;
    }
    if (Cursor->Depth == 0) {
      *AtEnd = TRUE;
      return EFI_SUCCESS;
    }
    Cursor->Depth--;
  }
}

VOID NtfsCursorStep(NTFS_INDEX_CURSOR *Cursor) {
  NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
  NTFS_INDEX_ENTRY Current;
  if (NtfsIndexEntryAt(&Level->Node, Level->Offset, &Current)) {
    Level->Offset += Current.Length;
  }
  Level->SubnodeDone = FALSE;
}

// At each level the first entry that does not sort before the name, and
// down into its subnode, which holds the names between it and the entry
// before: the walk then starts at the first such name of the tree. An
// entry on the way that holds the name and is listed ends the seek where it
// stands, so a name met above the leaves costs no block below it.
EFI_STATUS NtfsCursorSeek(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, const CHAR16 *Name, UINT32 Length,
                          NTFS_DIR_ENTRY *Listed, BOOLEAN *Found) {
  *Found = FALSE;
  CHAR16 EntryName[NTFS_MAX_NAME_LENGTH + 1];
  for (;;) {
    NTFS_INDEX_LEVEL *Level = &Cursor->Levels[Cursor->Depth];
    NTFS_INDEX_ENTRY Entry;
    INT32 Order = -1;
    BOOLEAN Valid = NtfsIndexEntryAt(&Level->Node, Level->Offset, &Entry);
    while (Valid && !Entry.IsLast) {
      UINT32 EntryLength = NtfsIndexEntryName(&Entry, EntryName);
      Order = NtfsCompareNames(Cursor->Volume, Name, Length, EntryName, EntryLength);
      if (Order <= 0) {
        break;
      }
      Level->Offset += Entry.Length;
      Valid = NtfsIndexEntryAt(&Level->Node, Level->Offset, &Entry);
    }
    if (!Valid) {
      return EFI_SUCCESS;
    }
    if (Order == 0 && !Entry.IsLast && NtfsAcceptIndexEntry(Directory, &Entry, &Listed->Head)) {
      NtfsCopyMem(Listed->Name, EntryName, (Entry.NameLength + 1) * sizeof(CHAR16));
      *Found = TRUE;
      return EFI_SUCCESS;
    }
    if (!Entry.HasSubnode) {
      return EFI_SUCCESS;
    }
    UINT32 Depth = Cursor->Depth;
    EFI_STATUS Status = CursorDescend(Directory, Cursor, Entry.SubnodeVcn);
    if (EFI_ERROR(Status) || Cursor->Depth == Depth) {
      return Status;
    }
  }
}

VOID NtfsListingRelease(NTFS_LISTING *Listing) {
  if (Listing->Cursor != nullptr) {
    NtfsCursorFree(Listing->Cursor);
    Listing->Cursor = nullptr;
  }
}

EFI_STATUS NtfsListingPeek(NTFS_NODE *Directory, NTFS_LISTING *Listing, NTFS_DIR_ENTRY *Entry, BOOLEAN *Found) {
  *Found = FALSE;
  if (Listing->Ended) {
    return EFI_SUCCESS;
  }
  if (Listing->Cursor == nullptr) {
    NTFS_LOOKUP Start = NtfsCursorStart(Directory, &Listing->Cursor);
    if (Start.What == NtfsAbsent) {
      Listing->Ended = 1;
      return EFI_SUCCESS;
    }
    if (Start.What != NtfsFoundIt) {
      return NtfsLookupStatus(Start);
    }
  }
  for (;;) {
    NTFS_INDEX_ENTRY Current;
    BOOLEAN AtEnd = FALSE;
    EFI_STATUS Status = NtfsCursorSettle(Directory, Listing->Cursor, &Current, &AtEnd);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (AtEnd) {
      NtfsListingRelease(Listing);
      Listing->Ended = 1;
      return EFI_SUCCESS;
    }
    if (NtfsAcceptIndexEntry(Directory, &Current, &Entry->Head)) {
      NtfsIndexEntryName(&Current, Entry->Name);
      *Found = TRUE;
      return EFI_SUCCESS;
    }
    NtfsCursorStep(Listing->Cursor);
  }
}

VOID NtfsListingAdvance(NTFS_LISTING *Listing) {
  if (Listing->Cursor != nullptr) {
    NtfsCursorStep(Listing->Cursor);
  }
}
