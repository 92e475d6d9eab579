// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Open's lookup of one name in a directory: a descent of the index B+ tree
// from the $INDEX_ROOT node, one node per level, to the entry that holds
// the name or to the leaf where it would lie. Nothing of the directory is
// loaded or kept; a descent reads at most the tree's depth in index blocks.
// Only when the entry met is one that is not listed (a DOS name, equal to
// its long name but for case or an 8.3 alias of its own) are its equals
// walked in order.

#include "DirectoryInternal.h"

// Node: a node of the tree; Name, Length: the name sought. Finds the first
// entry that does not sort before the name. *Match receives that entry
// when it holds the name; otherwise *Vcn the subnode to descend into
// (*Descend FALSE at a leaf). FALSE for a node that ends before its end
// entry.
static BOOLEAN NtfsSearchNode(NTFS_NODE *Directory, const NTFS_INDEX_NODE *Node, const CHAR16 *Name, UINT32 Length,
                              NTFS_INDEX_ENTRY *Match, BOOLEAN *Found, BOOLEAN *Descend, UINT64 *Vcn) {
  CHAR16 EntryName[NTFS_MAX_NAME_LENGTH + 1];
  *Found = FALSE;
  for (UINT32 Offset = Node->First;;) {
    NTFS_INDEX_ENTRY Entry;
    if (!NtfsIndexEntryAt(Node, Offset, &Entry)) {
      return FALSE;
    }
    INT32 Order = -1;
    if (!Entry.IsLast) {
      UINT32 EntryLength = NtfsIndexEntryName(&Entry, EntryName);
      Order = NtfsCompareNames(Directory->Volume, Name, Length, EntryName, EntryLength);
    }
    if (Order == 0) {
      *Match = Entry;
      *Found = TRUE;
      return TRUE;
    }
    if (Order < 0) {
      *Descend = Entry.HasSubnode;
      *Vcn = Entry.SubnodeVcn;
      return TRUE;
    }
    Offset += Entry.Length;
  }
}

// The descent proper: Root (the volume's record size) takes the root node,
// Block (allocated on the first step down, one index block) each block
// below it. A name found at a level is judged by the entry rules there;
// *Unlisted tells when they leave it out.
static EFI_STATUS NtfsDescend(NTFS_NODE *Directory, const CHAR16 *Name, UINT32 Length, UINT8 *Root,
                              UINT8 **Block, NTFS_DIR_ENTRY *Result, BOOLEAN *Unlisted) {
  NTFS_INDEX_NODE Node;
  EFI_STATUS Status = NtfsLookupStatus(NtfsReadIndexRoot(Directory, Root, &Node));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Visited[NTFS_INDEX_MAX_DEPTH];
  for (UINT32 Depth = 0;; Depth++) {
    NTFS_INDEX_ENTRY Match;
    BOOLEAN Found = FALSE;
    BOOLEAN Descend = FALSE;
    UINT64 Vcn = 0;
    if (!NtfsSearchNode(Directory, &Node, Name, Length, &Match, &Found, &Descend, &Vcn)) {
      return EFI_NOT_FOUND;
    }
    if (Found) {
      // An entry that the rules leave out, or one that leads back up the
      // chain, is never opened: Open answers as if the name were absent.
      if (!NtfsAcceptIndexEntry(Directory, &Match, &Result->Head)) {
        *Unlisted = TRUE;
        return EFI_NOT_FOUND;
      }
      NtfsIndexEntryName(&Match, Result->Name);
      return EFI_SUCCESS;
    }
    if (!Descend || Depth == NTFS_INDEX_MAX_DEPTH || NtfsIndexBlockCount(Directory) == 0) {
      return EFI_NOT_FOUND;
    }
    if (*Block == nullptr &&
        EFI_ERROR(NtfsAllocate(Directory->Volume, Directory->IndexBlockSize, reinterpret_cast<VOID **>(Block), FALSE))) {
      *Block = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    UINT64 Index = 0;
    Status = NtfsReadIndexNode(Directory, Vcn, *Block, &Index, &Node);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A block met twice on the way down is a cycle, not a tree.
    for (UINT32 Level = 0; Level < Depth; Level++) {
      if (Visited[Level] == Index) {
        return EFI_NOT_FOUND;
      }
    }
    Visited[Depth] = Index;
  }
}

// The names equal to Name, under the volume's folding, follow one another
// in the index; the first that the entry rules list is the one. Without
// one, the first DOS 8.3 alias among them stands for its file. Returns
// EFI_SUCCESS, EFI_NOT_FOUND, or a failed read's or allocation's status.
static EFI_STATUS NtfsSearchEqualNames(NTFS_NODE *Directory, const CHAR16 *Name, UINT32 Length,
                                       NTFS_DIR_ENTRY *Result) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NTFS_INDEX_CURSOR *Cursor = nullptr;
  EFI_STATUS Status = NtfsLookupStatus(NtfsCursorStart(Directory, &Cursor));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NtfsCursorSeek(Directory, Cursor, Name, Length);
  CHAR16 EntryName[NTFS_MAX_NAME_LENGTH + 1];
  BOOLEAN HaveAlias = FALSE;
  while (!EFI_ERROR(Status)) {
    NTFS_INDEX_ENTRY Entry;
    BOOLEAN AtEnd = FALSE;
    Status = NtfsCursorSettle(Directory, Cursor, &Entry, &AtEnd);
    if (EFI_ERROR(Status)) {
      break;
    }
    UINT32 EntryLength = AtEnd ? 0 : NtfsIndexEntryName(&Entry, EntryName);
    if (AtEnd || NtfsCompareNames(Volume, Name, Length, EntryName, EntryLength) != 0) {
      Status = EFI_NOT_FOUND;
      break;
    }
    NTFS_ENTRY_HEAD Head;
    if (NtfsAcceptIndexEntry(Directory, &Entry, &Head)) {
      NtfsCopyMem(&Result->Head, &Head, sizeof(Head));
      NtfsCopyMem(Result->Name, EntryName, (EntryLength + 1) * sizeof(CHAR16));
      HaveAlias = FALSE;
      break;
    }
    if (!HaveAlias && NtfsAcceptShortName(Directory, &Entry, &Head)) {
      NtfsCopyMem(&Result->Head, &Head, sizeof(Head));
      NtfsCopyMem(Result->Name, EntryName, (EntryLength + 1) * sizeof(CHAR16));
      HaveAlias = TRUE;
    }
    NtfsCursorStep(Cursor);
  }
  NtfsCursorFree(Cursor);
  return Status == EFI_NOT_FOUND && HaveAlias ? EFI_SUCCESS : Status;
}

EFI_STATUS NtfsSearchIndex(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_DIR_ENTRY *Entry) {
  UINT32 Length = 0;
  while (Name[Length] != 0) {
    if (++Length > NTFS_MAX_NAME_LENGTH) {
      return EFI_NOT_FOUND;
    }
  }
  NTFS_VOLUME *Volume = Directory->Volume;
  UINT8 *Root = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, Volume->RecordSize, reinterpret_cast<VOID **>(&Root), FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Block = nullptr;
  BOOLEAN Unlisted = FALSE;
  EFI_STATUS Status = NtfsDescend(Directory, Name, Length, Root, &Block, Entry, &Unlisted);
  NtfsFree(Volume, Root);
  if (Block != nullptr) {
    NtfsFree(Volume, Block);
  }
  // The name met on the way down is one the listing leaves out (a DOS name
  // beside its long name above all): a listed name equal to it may lie next
  // to it, on either side.
  if (Unlisted) {
    Status = NtfsSearchEqualNames(Directory, Name, Length, Entry);
  }
  return Status;
}
