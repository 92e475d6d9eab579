// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The nodes of a directory's index B+ tree and the entries in them, for the
// cursor that lists a directory and seeks a name in it. Every entry is
// checked to lie inside its node before a field of it is read, and its head
// is decoded from the entry's own bytes.

#include "../ntfs/OnDisk.h"
#include "DirectoryInternal.h"

BOOLEAN NtfsIndexNodeAt(NtfsBytes Buffer, UINT32 HeaderOffset, NTFS_INDEX_NODE *Node) {
  NtfsBytes Header = Buffer.From(HeaderOffset);
  if (!Header.Has(0, NTFS_NODE_HEADER_BYTES)) {
    return FALSE;
  }
  UINT32 First = Header.U32(NTFS_NODE_ENTRIES_OFFSET);
  UINT32 Length = Header.U32(NTFS_NODE_INDEX_LENGTH);
  if (First < NTFS_NODE_HEADER_BYTES) {
    return FALSE;
  }
  Node->Bytes = Length < Header.Length ? Header.Sub(0, Length) : Header;
  Node->First = First;
  return TRUE;
}

BOOLEAN NtfsIndexEntryAt(const NTFS_INDEX_NODE *Node, UINT32 Offset, NTFS_INDEX_ENTRY *Entry) {
  NtfsBytes Bytes = Node->Bytes.From(Offset);
  if (!Bytes.Has(0, NTFS_ENTRY_HEADER_BYTES)) {
    return FALSE;
  }
  UINT16 Length = Bytes.U16(NTFS_ENTRY_LENGTH);
  UINT32 Flags = Bytes.U32(NTFS_ENTRY_FLAGS);
  Entry->Bytes = Bytes;
  Entry->Length = Length;
  Entry->IsLast = (Flags & NTFS_ENTRY_IS_LAST) != 0;
  Entry->HasSubnode = (Flags & NTFS_ENTRY_HAS_SUBNODE) != 0;
  Entry->SubnodeVcn = 0;
  Entry->NameLength = 0;
  UINT32 Needed = NTFS_ENTRY_HEADER_BYTES;
  if (!Entry->IsLast) {
    Entry->NameLength = Bytes.U8(NTFS_ENTRY_KEY + NTFS_FILE_NAME_LENGTH);
    UINT32 NameEnd = NTFS_ENTRY_NAME_OFFSET + Entry->NameLength * sizeof(CHAR16);
    Needed = NameEnd > NTFS_ENTRY_HEAD_BYTES ? NameEnd : NTFS_ENTRY_HEAD_BYTES;
  }
  if (Entry->HasSubnode) {
    Needed += NTFS_SUBNODE_VCN_BYTES;
  }
  if (Length < Needed || !Bytes.Has(0, Length)) {
    return FALSE;
  }
  if (Entry->HasSubnode) {
    Entry->SubnodeVcn = Bytes.U64(Length - NTFS_SUBNODE_VCN_BYTES);
  }
  return TRUE;
}

UINT32 NtfsIndexEntryName(const NTFS_INDEX_ENTRY *Entry, CHAR16 *Name) {
  UINT32 Units = Entry->NameLength;
  NtfsCopyMem(Name, Entry->Bytes.Data + NTFS_ENTRY_NAME_OFFSET, Units * sizeof(CHAR16));
  Name[Units] = 0;
  return Units;
}

BOOLEAN NtfsAcceptIndexEntry(NTFS_NODE *Directory, const NTFS_INDEX_ENTRY *Entry, NTFS_ENTRY_HEAD *Head) {
  NtfsDecodeEntryHead(Entry->Bytes.Sub(0, Entry->Length), Head);
  NtfsBytes Name = Entry->Bytes.Sub(NTFS_ENTRY_NAME_OFFSET, Entry->NameLength * sizeof(CHAR16));
  return NtfsApplyEntryRules(Head, Name) && !NtfsEntryLeadsBack(Directory, Head);
}

BOOLEAN NtfsAcceptShortName(NTFS_NODE *Directory, const NTFS_INDEX_ENTRY *Entry, NTFS_ENTRY_HEAD *Head) {
  NtfsDecodeEntryHead(Entry->Bytes.Sub(0, Entry->Length), Head);
  NtfsBytes Name = Entry->Bytes.Sub(NTFS_ENTRY_NAME_OFFSET, Entry->NameLength * sizeof(CHAR16));
  return Head->Namespace == NTFS_NAMESPACE_DOS && NtfsApplyKeyRules(Head, Name) &&
         !NtfsEntryLeadsBack(Directory, Head);
}

NTFS_LOOKUP NtfsReadIndexRoot(NTFS_NODE *Directory, UINT8 *Buffer, NTFS_INDEX_NODE *Root) {
  NTFS_VOLUME *Volume = Directory->Volume;
  NTFS_ATTRIBUTES Attributes;
  EFI_STATUS Status = NtfsOpenAttributes(Volume, Directory->Entry.FileReference, &Attributes);
  if (!EFI_ERROR(Status) && !Directory->Classified) {
    Status = NtfsClassifyDirectory(Directory, &Attributes);
  }
  if (EFI_ERROR(Status)) {
    NtfsCloseAttributes(&Attributes);
    return NtfsLookupOf(Status);
  }
  NtfsBytes Value;
  NTFS_LOOKUP Result = NtfsLookupOf(NtfsIndexRootValue(&Attributes, &Value));
  if (Result.What == NtfsDamaged || (Result.What == NtfsFoundIt && Value.Length > Volume->RecordSize)) {
    Result = NtfsLookupResult(NtfsAbsent);
  } else if (Result.What == NtfsFoundIt) {
    // The value's view goes with the attributes; the root node lives on in
    // the caller's buffer.
    NtfsCopyMem(Buffer, Value.Data, Value.Length);
    if (!NtfsIndexNodeAt(NtfsBytes(Buffer, Value.Length), NTFS_INDEX_ROOT_NODE_HEADER, Root)) {
      Result = NtfsLookupResult(NtfsAbsent);
    }
  }
  NtfsCloseAttributes(&Attributes);
  return Result;
}

namespace {

// Directory: a classified directory; Vcn: a subnode VCN. An index block's
// VCN counts clusters, or 512-byte units when blocks are smaller than a
// cluster. Index receives the block's number in the allocation. FALSE when
// the VCN falls inside a block or past every number a block can have.
BOOLEAN IndexBlockOfVcn(const NTFS_NODE *Directory, UINT64 Vcn, UINT64 *Index) {
  UINT32 BlockSize = Directory->IndexBlockSize;
  UINT32 ClusterSize = Directory->Volume->ClusterSize;
  UINT64 Unit = BlockSize >= ClusterSize ? ClusterSize : NTFS_INDEX_VCN_SMALL_UNIT;
  if (BlockSize == 0 || Vcn > ~0ull / Unit || (Vcn * Unit) % BlockSize != 0) {
    return FALSE;
  }
  *Index = Vcn * Unit / BlockSize;
  return TRUE;
}

}  // namespace

NTFS_LOOKUP NtfsReadIndexNode(NTFS_NODE *Directory, UINT64 Vcn, UINT8 *Buffer, UINT64 *Index, NTFS_INDEX_NODE *Node) {
  if (!IndexBlockOfVcn(Directory, Vcn, Index)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  BOOLEAN InUse = FALSE;
  NTFS_LOOKUP Read = NtfsIndexBlockInUse(Directory, *Index, &InUse);
  if (Read.What == NtfsFoundIt && !InUse) {
    return NtfsLookupResult(NtfsAbsent);
  }
  if (Read.What == NtfsFoundIt) {
    Read = NtfsReadIndexBlock(Directory, *Index, Buffer);
  }
  if (Read.What != NtfsFoundIt) {
    return Read;
  }
  NtfsBytes Block(Buffer, Directory->IndexBlockSize);
  if (Block.U64(NTFS_INDX_OWN_VCN) != Vcn || !NtfsIndexNodeAt(Block, NTFS_INDX_NODE_HEADER, Node)) {
    return NtfsLookupResult(NtfsDamaged);
  }
  return Read;
}
