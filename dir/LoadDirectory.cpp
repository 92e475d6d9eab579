// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Listing a directory into its cached entries, in one pass over its NTFS
// index: the entries held in the $INDEX_ROOT value of its MFT record, then
// those of each INDX block of $INDEX_ALLOCATION that the $I30 bitmap marks
// in use, in the order of the blocks in the allocation stream. The index is
// a B+ tree, so every name lies in exactly one node and the pass sees each
// once; the listing is complete but not sorted across nodes.

#include "DirectoryInternal.h"

// Update sequence fixups protect 512-byte strides; no index block is smaller.
static constexpr UINT32 NtfsMinIndexBlock = 512;

// Directory: the node being listed; Entry: the bytes from the entry's start
// to the end of the structure walked, its fixed part and name known to lie
// inside; Ordinal: the counter of accepted entries. Caches the entry unless
// the entry rules skip it. Returns EFI_SUCCESS or an allocation's status
// (nothing of this entry stays allocated then).
static EFI_STATUS NtfsCacheEntry(NTFS_NODE *Directory, NtfsBytes Entry, UINT32 *Ordinal) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NTFS_ENTRY_HEAD Head;
  NtfsCopyMem(&Head, Entry.Data, sizeof(Head));
  if (!NtfsApplyEntryRules(&Head)) {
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

// Directory: the node being listed; Record: its fixed-up MFT record, read
// over by the blocks; BlockSize: bytes per INDX block from $INDEX_ROOT;
// Ordinal: the counter of accepted entries. Each block is read whole into
// the record buffer (a cluster larger than a block holds several blocks, a
// block larger than a cluster spans several clusters). A block in use that
// fails its fixups ends the listing. Returns EFI_SUCCESS, the status of a
// failed read (the volume may be gone: nothing of Directory is touched
// after it) or an allocation's status.
static EFI_STATUS NtfsWalkIndexBlocks(NTFS_NODE *Directory, const UINT8 *Record, UINT32 BlockSize, UINT32 *Ordinal) {
  NTFS_VOLUME *Volume = Directory->Volume;
  const UINT8 *Allocation = nullptr;
  NTFS_DATA_SIZES Sizes;
  if (BlockSize < NtfsMinIndexBlock || (BlockSize & (BlockSize - 1)) != 0 || BlockSize > Volume->RecordBufferSize ||
      EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_INDEX_ALLOCATION, &Allocation)) ||
      EFI_ERROR(NtfsAttributeSizes(Allocation, &Sizes))) {
    return EFI_SUCCESS;
  }
  NTFS_INDEX_BITMAP Bitmap;
  EFI_STATUS Status = NtfsLoadIndexBitmap(Volume, Record, &Bitmap);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  NTFS_STREAM_MAP Map;
  NtfsStartStreamMap(&Map, Directory->Runs, NTFS_NODE_RUNS_BYTES);
  UINT8 *Block = Volume->RecordBuffer;
  UINT64 Blocks = Sizes.RealSize / BlockSize;
  for (UINT64 Index = 0; Index < Blocks; Index++) {
    BOOLEAN InUse = FALSE;
    Status = NtfsIndexBlockInUse(Volume, &Bitmap, Index, &InUse);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (!InUse) {
      continue;
    }
    Status = NtfsReadStream(Volume, &Map, Index * BlockSize, BlockSize, Block, NTFS_CLASS_INDEX);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (NtfsBytes(Block, BlockSize).U32(0) != NTFS_SIGNATURE_INDX || EFI_ERROR(NtfsApplyFixups(Block, BlockSize))) {
      break;
    }
    Status = NtfsWalkIndexNode(Directory, NtfsBytes(Block, BlockSize), NTFS_INDX_NODE_HEADER, Ordinal);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  NtfsFreeIndexBitmap(Volume, &Bitmap);
  return Status == EFI_END_OF_FILE ? EFI_SUCCESS : Status;
}

// Directory: a directory node whose Entries list is empty. Fills Entries
// from the index. Returns EFI_SUCCESS (also when the index is damaged
// part-way), the status of reading the directory's record (EFI_NOT_FOUND
// when it is damaged), EFI_NOT_FOUND when it cannot be classified, the
// status of a failed block read or of a failed allocation.
static EFI_STATUS NtfsFillDirectory(NTFS_NODE *Directory) {
  NTFS_VOLUME *Volume = Directory->Volume;
  UINT8 *Record = Volume->RecordBuffer;
  EFI_STATUS Status = NtfsReadMftRecord(Volume, Directory->Entry.FileReference, Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Directory->IndexState == NTFS_INDEX_RUNS && Directory->Runs[0] == 0 &&
      EFI_ERROR(NtfsClassifyDirectory(Directory, Record))) {
    return EFI_NOT_FOUND;
  }

  NtfsBytes RootValue;
  if (EFI_ERROR(NtfsIndexRootValue(Volume, Record, &RootValue))) {
    return EFI_SUCCESS;
  }
  UINT32 Ordinal = 0;
  if (Directory->IndexState != NTFS_INDEX_RUNS) {
    Status = NtfsWalkIndexNode(Directory, RootValue, NTFS_INDEX_ROOT_NODE_HEADER, &Ordinal);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Directory->IndexState == NTFS_INDEX_RESIDENT) {
    return EFI_SUCCESS;
  }
  return NtfsWalkIndexBlocks(Directory, Record, RootValue.U32(NTFS_INDEX_ROOT_BLOCK_SIZE), &Ordinal);
}

// Directory: a directory node whose Entries list is empty. Returns what
// NtfsFillDirectory returns.
//
// A failed fill leaves the cache as if it had not started: the entries
// gathered before a failure are dropped, since every later Open and Read
// would take a cached list for the whole directory. After a lost medium
// (EFI_MEDIA_CHANGED, EFI_NO_MEDIA) the invalidation has dropped them, and
// Directory with them, already.
EFI_STATUS NtfsLoadDirectory(NTFS_NODE *Directory) {
  NTFS_VOLUME *Volume = Directory->Volume;
  if (Volume->CachedEntryCount > NTFS_CACHED_ENTRY_LIMIT) {
    NtfsTrimDirectoryCaches(Volume, nullptr);
  }
  EFI_STATUS Status = NtfsFillDirectory(Directory);
  if (EFI_ERROR(Status) && Status != EFI_MEDIA_CHANGED && Status != EFI_NO_MEDIA) {
    NtfsFreeDirEntries(Directory);
  }
  return Status;
}
