// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the directory code: the rules that decide which index
// entries are shown, the views of a directory's index attributes, and the
// reader of a directory's INDX blocks.

#pragma once

#include "NtfsDriver.h"

// Layout of the $INDEX_ROOT value: an index root header of 16 bytes (the
// indexed attribute type, the collation rule, the bytes per index block and
// the clusters per index block), then the index node header.
constexpr UINT32 NTFS_INDEX_ROOT_BLOCK_SIZE = 0x08;
constexpr UINT32 NTFS_INDEX_ROOT_NODE_HEADER = 0x10;
// An INDX block: the multi-sector header with its update sequence array,
// the block's own VCN, then the index node header at byte 0x18.
constexpr UINT32 NTFS_INDX_NODE_HEADER = 0x18;
// Index node header fields, from the header's start.
constexpr UINT32 NTFS_NODE_ENTRIES_OFFSET = 0x00;
constexpr UINT32 NTFS_NODE_INDEX_LENGTH = 0x04;

// Update sequence fixups protect 512-byte strides; no index block is smaller.
constexpr UINT32 NTFS_MIN_INDEX_BLOCK = 512;

// An $INDEX_ROOT attribute of this length (with its $I30 name) holds
// nothing but the end entry.
constexpr UINT32 NTFS_EMPTY_INDEX_ROOT_LENGTH = 88;

// Byte offset of the name inside an index entry.
constexpr UINT32 NTFS_ENTRY_NAME_OFFSET = 0x52;

// Attribute header fields read by the directory code.
constexpr UINT32 NTFS_ATTR_LENGTH = 0x04;
constexpr UINT32 NTFS_ATTR_NAME_LENGTH = 0x09;
constexpr UINT32 NTFS_ATTR_NAME_OFFSET = 0x0A;
constexpr UINT32 NTFS_ATTR_NON_RESIDENT = 0x08;

// FILE record header field.
constexpr UINT32 NTFS_RECORD_FLAGS = 0x16;

// Applies the entry rules to a copy of an index entry's head: marks system
// records hidden and system, rewrites the directory bit and masks the sizes.
// Returns FALSE for an entry that is not listed (sparse, compressed or
// encrypted data, or a DOS name).
BOOLEAN NtfsApplyEntryRules(NTFS_ENTRY_HEAD *Head);

// Copies the run list of a non-resident attribute into Node->Runs, cut at
// the node's run buffer and zero-filled behind. EFI_NOT_FOUND when the
// attribute has no run list inside it.
EFI_STATUS NtfsCopyNodeRuns(NTFS_NODE *Node, const UINT8 *Attribute);

// The $INDEX_ROOT value of a fixed-up FILE record of the volume's record
// size; EFI_NOT_FOUND when there is none or its value is not resident.
EFI_STATUS NtfsIndexRootValue(NTFS_VOLUME *Volume, const UINT8 *Record, NtfsBytes *Value);

// The INDX blocks of a directory's $I30 allocation. Every read of an index
// block goes through these three.
//
// Whether index block Index of Directory's $I30 allocation is in use ($I30
// $BITMAP bit; TRUE when there is no bitmap). EFI_END_OF_FILE past the
// bitmap or the allocation; else a read's status.
EFI_STATUS NtfsIndexBlockInUse(NTFS_NODE *Directory, UINT64 Index, BOOLEAN *InUse);
// Reads index block Index (Directory->IndexBlockSize bytes at byte
// Index * IndexBlockSize of the $I30 allocation) into Buffer, checks the
// INDX signature and applies its fixups. EFI_VOLUME_CORRUPTED for a block
// that fails them, EFI_END_OF_FILE past the allocation, else the device
// read's status.
EFI_STATUS NtfsReadIndexBlock(NTFS_NODE *Directory, UINT64 Index, UINT8 *Buffer);
// Number of index blocks the allocation holds (0 without one).
UINT64 NtfsIndexBlockCount(NTFS_NODE *Directory);
// A block size the driver can hold and fix up: a power of two from 512
// bytes up to the record buffer's size.
BOOLEAN NtfsIndexBlockSizeValid(const NTFS_VOLUME *Volume, UINT32 BlockSize);

// ---- Walking the index B+ tree (IndexNodes.cpp) ----------------------------
//
// A directory index is a B+ tree of nodes: the $INDEX_ROOT value in the
// directory's record and INDX blocks. Each node holds entries in collation
// order and ends with an end entry that carries no key. An entry with the
// subnode flag has, in its last 8 bytes, the VCN of the node holding the
// names that sort before it; the end entry's subnode holds the names after
// every entry of the node.

constexpr UINT32 NTFS_ENTRY_FLAGS = 0x0C;
constexpr UINT32 NTFS_ENTRY_HAS_SUBNODE = 0x01;
constexpr UINT32 NTFS_ENTRY_IS_LAST = 0x02;
constexpr UINT32 NTFS_ENTRY_HEADER_BYTES = 0x10;  // an end entry without subnode
constexpr UINT32 NTFS_SUBNODE_VCN_BYTES = 8;
// An INDX block records its own VCN here.
constexpr UINT32 NTFS_INDX_OWN_VCN = 0x10;
// The index node header's own size; entries never start inside it.
constexpr UINT32 NTFS_NODE_HEADER_BYTES = 0x10;
// Below this size a block's VCNs count 512-byte units instead of clusters.
constexpr UINT32 NTFS_INDEX_VCN_SMALL_UNIT = 512;
// Tree levels below the root a walk follows; a deeper tree is treated as
// damaged. Real trees of millions of names are three or four deep.
constexpr UINT32 NTFS_INDEX_MAX_DEPTH = 8;

// One node of the tree: its bytes from the node header on, cut at the
// header's index length, and where its first entry lies.
struct NTFS_INDEX_NODE {
  NtfsBytes Bytes;
  UINT32 First;
};

// One entry of a node, checked to lie inside it.
struct NTFS_INDEX_ENTRY {
  NtfsBytes Bytes;  // from the entry's start to the node's end
  UINT16 Length;
  BOOLEAN IsLast;
  BOOLEAN HasSubnode;
  UINT64 SubnodeVcn;
  UINT8 NameLength;
};

// Buffer: a $INDEX_ROOT value or a fixed-up INDX block; HeaderOffset: where
// its node header lies. FALSE when the header does not fit or points its
// entries inside itself.
BOOLEAN NtfsIndexNodeAt(NtfsBytes Buffer, UINT32 HeaderOffset, NTFS_INDEX_NODE *Node);
// The entry at Offset of Node. FALSE when it does not lie wholly inside the
// node, is shorter than its fields, or (not being the end entry) carries no
// name: the node ends there.
BOOLEAN NtfsIndexEntryAt(const NTFS_INDEX_NODE *Node, UINT32 Offset, NTFS_INDEX_ENTRY *Entry);
// Copies the entry's name into Name (NTFS_MAX_NAME_LENGTH + 1 units) with a
// terminator; returns its length.
UINT32 NtfsIndexEntryName(const NTFS_INDEX_ENTRY *Entry, CHAR16 *Name);
// Whether an entry is listed, through the entry rules: Head receives its
// rewritten head. The same judgement for a listing and an Open.
BOOLEAN NtfsAcceptIndexEntry(NTFS_NODE *Directory, const NTFS_INDEX_ENTRY *Entry, NTFS_ENTRY_HEAD *Head);
// Directory: a directory node. Reads its record into Record (a buffer of
// the record buffer's size), classifies the node if it never was, and
// finds the root node. EFI_NOT_FOUND for a damaged record,
// EFI_VOLUME_CORRUPTED when it has no usable $INDEX_ROOT, else the
// device's status.
EFI_STATUS NtfsReadIndexRoot(NTFS_NODE *Directory, UINT8 *Record, NTFS_INDEX_NODE *Root);
// Reads the INDX block of subnode Vcn into Buffer and finds its node.
// EFI_NOT_FOUND for a VCN outside the allocation, a block marked free, one
// that fails its signature or fixups or names another VCN; otherwise the
// device read's status.
EFI_STATUS NtfsReadIndexNode(NTFS_NODE *Directory, UINT64 Vcn, UINT8 *Buffer, UINT64 *Index, NTFS_INDEX_NODE *Node);
// A cursor over the tree, in collation order (IndexIterator.cpp). Entries
// come raw: the caller judges them by the entry rules. A device read's
// status passes up; after one that lost the medium the cursor must not be
// touched again by its owner unless the owner still holds it.
//
// Sets a cursor on Directory's first entry. EFI_SUCCESS; EFI_END_OF_FILE
// for a directory without a usable root node (nothing to walk);
// EFI_NOT_FOUND for a damaged record; EFI_OUT_OF_RESOURCES; or the
// device's status (the volume's when the medium went).
EFI_STATUS NtfsCursorStart(NTFS_NODE *Directory, NTFS_INDEX_CURSOR **Cursor);
VOID NtfsCursorFree(NTFS_INDEX_CURSOR *Cursor);
// Places the cursor on the entry at or after it (*AtEnd TRUE past the last)
// without moving past it.
EFI_STATUS NtfsCursorSettle(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, NTFS_INDEX_ENTRY *Entry,
                            BOOLEAN *AtEnd);
// Moves past the entry NtfsCursorSettle placed.
VOID NtfsCursorStep(NTFS_INDEX_CURSOR *Cursor);
// Moves a fresh cursor to the first entry that does not sort before Name.
EFI_STATUS NtfsCursorSeek(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, const CHAR16 *Name, UINT32 Length);

// Finds Name in the directory's index by descending the tree. Entry
// receives the head and name (its Name points at NTFS_MAX_NAME_LENGTH + 1
// units). Returns EFI_SUCCESS, EFI_NOT_FOUND for a name absent, not listed,
// or behind a damaged part of the tree, EFI_OUT_OF_RESOURCES, or a device
// read's status.
EFI_STATUS NtfsSearchIndex(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_DIR_ENTRY *Entry);

// The last step of a path walk. Node: the node the walk reached; NewHandle:
// receives a handle on it; OpenMode: passed to the handle. Re-reads the
// node's record (the root's state comes from the mount) to learn where its
// data or index lies and the true sizes of a file. Returns EFI_SUCCESS, the
// record read's status (a device status, or EFI_NOT_FOUND for a damaged
// record), EFI_NOT_FOUND for an unusable one, EFI_ACCESS_DENIED for a file
// without $DATA, or the status of making the handle.
EFI_STATUS NtfsOpenTarget(NTFS_NODE *Node, NTFS_FILE_HANDLE **NewHandle, UINT64 OpenMode);
