// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Listing a directory into its cached entries, in one pass over its NTFS
// index: the entries held in the $INDEX_ROOT value of its MFT record, then
// those of each INDX block of $INDEX_ALLOCATION that the $I30 bitmap marks
// in use, in the order of the blocks in the allocation stream. The index is
// a B+ tree, so every name lies in exactly one node and the pass sees each
// once; the listing is complete but not sorted across nodes.

#include "DirectoryInternal.h"

// Directory: the node being listed; Entry: the bytes from the entry's start
// to the end of the structure walked, its fixed part and name known to lie
// inside; Ordinal: the counter of accepted entries. Caches the entry unless
// the entry rules skip it or it leads back up Directory's chain. Returns
// EFI_SUCCESS or an allocation's status (nothing of this entry stays
// allocated then).
static EFI_STATUS NtfsCacheEntry(NTFS_NODE *Directory, NtfsBytes Entry, UINT32 *Ordinal) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NTFS_ENTRY_HEAD Head;
  NtfsCopyMem(&Head, Entry.Data, sizeof(Head));
  NtfsBytes NameBytes = Entry.Sub(NTFS_ENTRY_NAME_OFFSET, Head.NameLength * sizeof(CHAR16));
  if (!NtfsApplyEntryRules(&Head, NameBytes) || NtfsEntryLeadsBack(Directory, &Head)) {
    return EFI_SUCCESS;
  }

  UINT32 Units = Head.NameLength;
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = NtfsAllocate(Volume, (Units + 1) * sizeof(CHAR16), reinterpret_cast<VOID **>(&Name), FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NTFS_DIR_ENTRY *Cached = nullptr;
  Status = NtfsAllocateChunks(Volume, sizeof(NTFS_DIR_ENTRY), reinterpret_cast<VOID **>(&Cached), FALSE);
  if (EFI_ERROR(Status)) {
    NtfsFree(Volume, Name);
    return Status;
  }
  NtfsCopyMem(Name, Entry.Data + NTFS_ENTRY_NAME_OFFSET, Units * sizeof(CHAR16));
  Name[Units] = 0;

  NtfsCopyMem(&Cached->Head, &Head, sizeof(Head));
  Cached->Name = Name;
  Cached->Ordinal = (*Ordinal)++;
  NtfsEntryList(&Directory->Entries).Append(Cached);
  Volume->CachedEntryCount++;
  return EFI_SUCCESS;
}

// Node: the structure walked ($INDEX_ROOT value or INDX block); Offset:
// where the next entry lies in it; Remaining: what is left of the node
// header's index length. TRUE when the walk of this node ends there. An
// entry with record number 0 is the end entry, except the root directory's
// entry for $MFT itself; a remaining count too small for a named entry
// holds only the end entry.
static BOOLEAN NtfsEndOfNode(NtfsBytes Node, UINT64 Offset, INT64 Remaining) {
  NtfsBytes Entry = Node.From(Offset);
  if ((Entry.U64(offsetof(NTFS_ENTRY_HEAD, FileReference)) & NTFS_RECORD_NUMBER_MASK) == NTFS_MFT_RECORD &&
      (Entry.U64(offsetof(NTFS_ENTRY_HEAD, ParentReference)) & NTFS_RECORD_NUMBER_MASK) != NTFS_ROOT_RECORD) {
    return TRUE;
  }
  if (Remaining < NTFS_MIN_NAMED_ENTRY) {
    return TRUE;
  }
  if (Entry.U16(offsetof(NTFS_ENTRY_HEAD, EntryLength)) == 0) {
    return TRUE;
  }
  // An entry whose fixed part or name does not lie inside the node ends it.
  UINT32 NameBytes = Entry.U8(offsetof(NTFS_ENTRY_HEAD, NameLength)) * sizeof(CHAR16);
  return !Entry.Has(0, sizeof(NTFS_ENTRY_HEAD)) || !Entry.Has(NTFS_ENTRY_NAME_OFFSET, NameBytes);
}

// Directory: the node being listed; Node: the $INDEX_ROOT value or an INDX
// block; HeaderOffset: the position of the index node header in it;
// Ordinal: the counter of accepted entries. Returns EFI_SUCCESS (also when
// the node ends early) or an allocation's status.
static EFI_STATUS NtfsWalkIndexNode(NTFS_NODE *Directory, NtfsBytes Node, UINT32 HeaderOffset, UINT32 *Ordinal) {
  UINT64 Offset = static_cast<UINT64>(HeaderOffset) + Node.U32(HeaderOffset + NTFS_NODE_ENTRIES_OFFSET);
  INT64 Remaining = static_cast<INT32>(Node.U32(HeaderOffset + NTFS_NODE_INDEX_LENGTH));
  while (!NtfsEndOfNode(Node, Offset, Remaining)) {
    NtfsBytes Entry = Node.From(Offset);
    EFI_STATUS Status = NtfsCacheEntry(Directory, Entry, Ordinal);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT16 Length = Entry.U16(offsetof(NTFS_ENTRY_HEAD, EntryLength));
    Offset += Length;
    Remaining -= Length;
  }
  return EFI_SUCCESS;
}

// Directory: the node being listed, classified; Ordinal: the counter of
// accepted entries. Each block in use is read whole into the record buffer
// (no record is read meanwhile: the blocks' extent map is in memory). A
// block that fails its checks ends the listing. Returns EFI_SUCCESS, the
// status of a failed read or an allocation's status.
static EFI_STATUS NtfsWalkIndexBlocks(NTFS_NODE *Directory, UINT32 *Ordinal) {
  NTFS_VOLUME *Volume = Directory->Volume;
  UINT32 BlockSize = Directory->IndexBlockSize;
  if (BlockSize > Volume->RecordBufferSize) {
    return EFI_SUCCESS;
  }
  UINT8 *Block = Volume->RecordBuffer;
  UINT64 Blocks = NtfsIndexBlockCount(Directory);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 Index = 0; Index < Blocks; Index++) {
    BOOLEAN InUse = FALSE;
    Status = NtfsIndexBlockInUse(Directory, Index, &InUse);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (!InUse) {
      continue;
    }
    Status = NtfsReadIndexBlock(Directory, Index, Block);
    if (EFI_ERROR(Status)) {
      break;
    }
    Status = NtfsWalkIndexNode(Directory, NtfsBytes(Block, BlockSize), NTFS_INDX_NODE_HEADER, Ordinal);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  return Status == EFI_END_OF_FILE || Status == EFI_VOLUME_CORRUPTED ? EFI_SUCCESS : Status;
}

// Directory: the node whose $INDEX_ROOT is walked; Ordinal: as above.
// Returns EFI_SUCCESS (also without a readable root), EFI_NOT_FOUND when the
// directory's record is damaged or cannot be classified, or the status of a
// failed read or allocation.
static EFI_STATUS NtfsWalkIndexRoot(NTFS_NODE *Directory, UINT32 *Ordinal) {
  NTFS_ATTRIBUTES Attributes;
  EFI_STATUS Status = NtfsOpenAttributes(Directory->Volume, Directory->Entry.FileReference, &Attributes);
  if (!EFI_ERROR(Status) && !Directory->Classified) {
    Status = NtfsClassifyDirectory(Directory, &Attributes);
  }
  if (EFI_ERROR(Status)) {
    NtfsCloseAttributes(&Attributes);
    return NtfsIsStructuralFailure(Status) ? EFI_NOT_FOUND : Status;
  }
  NtfsBytes RootValue;
  if (Directory->IndexState != NTFS_INDEX_RUNS && !EFI_ERROR(NtfsIndexRootValue(&Attributes, &RootValue))) {
    Status = NtfsWalkIndexNode(Directory, RootValue, NTFS_INDEX_ROOT_NODE_HEADER, Ordinal);
  }
  NtfsCloseAttributes(&Attributes);
  return Status;
}

// Directory: a directory node whose Entries list is empty. Fills Entries
// from the index. Returns EFI_SUCCESS (also when the index is damaged
// part-way), the status of reading the directory's record (EFI_NOT_FOUND
// when it is damaged), EFI_NOT_FOUND when it cannot be classified, the
// status of a failed block read or of a failed allocation.
static EFI_STATUS NtfsFillDirectory(NTFS_NODE *Directory) {
  UINT32 Ordinal = 0;
  EFI_STATUS Status = NtfsWalkIndexRoot(Directory, &Ordinal);
  if (!EFI_ERROR(Status) && Directory->IndexState != NTFS_INDEX_RESIDENT) {
    Status = NtfsWalkIndexBlocks(Directory, &Ordinal);
  }
  // A directory passed through on a path walk keeps its entries, not its
  // streams: they are decoded again when it is listed next.
  if (Directory->OpenCount == 0) {
    NtfsDropNodeStreams(Directory);
  }
  return Status;
}

// Directory: a directory node whose Entries list is empty. Returns what
// NtfsFillDirectory returns.
//
// A failed fill leaves the cache as if it had not started: the entries
// gathered before a failure are dropped, since every later Open and Read
// would take a cached list for the whole directory.
EFI_STATUS NtfsLoadDirectory(NTFS_NODE *Directory) {
  NTFS_VOLUME *Volume = Directory->Volume;
  if (Volume->CachedEntryCount > NTFS_CACHED_ENTRY_LIMIT) {
    NtfsTrimDirectoryCaches(Volume, nullptr);
  }
  EFI_STATUS Status = NtfsFillDirectory(Directory);
  if (EFI_ERROR(Status)) {
    NtfsFreeDirEntries(Directory);
  }
  return Status;
}
