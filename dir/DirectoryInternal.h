// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the directory code: the rules that decide which index
// entries are shown, the view of a directory's $INDEX_ROOT, the reader of
// its INDX blocks through the node's $I30 streams, and the walks of its
// index B+ tree.

#pragma once

#include "Directory.h"

// Path units the rule for listed names looks at.
constexpr CHAR16 NTFS_PATH_SEPARATOR = u'\\';
constexpr CHAR16 NTFS_SLASH = u'/';
constexpr CHAR16 NTFS_FULL_STOP = u'.';

// Applies the entry rules to a copy of an index entry's head, given the
// entry's name bytes (NameLength units, known to lie inside the entry):
// marks system records hidden and system, rewrites the directory bit and
// masks the sizes. Returns FALSE for an entry that is not listed
// (encrypted data, data a reparse point keeps elsewhere, a DOS name, or a
// name no path component can stand for: empty, "." or "..", or holding a
// backslash, a slash or a NUL unit).
BOOLEAN NtfsApplyEntryRules(NTFS_ENTRY_HEAD *Head, NtfsBytes Name);
// The same rules but for the one on name spaces: what an 8.3 alias must
// pass to open the file it names.
BOOLEAN NtfsApplyKeyRules(NTFS_ENTRY_HEAD *Head, NtfsBytes Name);

// TRUE when the entry's record is Directory's own or that of a directory
// above it on its node chain: such an entry is neither listed nor matched
// by Open, so no recursion through listed names returns where it has been.
BOOLEAN NtfsEntryLeadsBack(NTFS_NODE *Directory, const NTFS_ENTRY_HEAD *Head);

// The resident $INDEX_ROOT value named $I30 of the file whose attributes
// are given, valid while they are open; EFI_NOT_FOUND when there is none
// or its value is not resident.
EFI_STATUS NtfsIndexRootValue(NTFS_ATTRIBUTES *Attributes, NtfsBytes *Value);

// Whether index block Index of Directory's $I30 allocation is in use: its
// $I30 $BITMAP bit, TRUE when there is no bitmap. Found (InUse set); absent
// past the bitmap or the allocation; damaged or a read's status when the
// bitmap cannot be read.
NTFS_LOOKUP NtfsIndexBlockInUse(NTFS_NODE *Directory, UINT64 Index, BOOLEAN *InUse);
// Reads index block Index (IndexBlockSize bytes at byte Index *
// IndexBlockSize of the $I30 allocation) into Buffer, checks the INDX
// signature and applies its fixups. Found; absent past the allocation;
// damaged for a block that fails them or cannot be located; else the device
// read's status.
NTFS_LOOKUP NtfsReadIndexBlock(NTFS_NODE *Directory, UINT64 Index, UINT8 *Buffer);
// Number of index blocks the allocation holds (0 without one).
UINT64 NtfsIndexBlockCount(NTFS_NODE *Directory);

// ---- Walking the index B+ tree (IndexNodes.cpp) ----------------------------
//
// A directory index is a B+ tree of nodes: the $INDEX_ROOT value in the
// directory's record and INDX blocks. Each node holds entries in collation
// order and ends with an end entry that carries no key; the end entry's
// subnode holds the names after every entry of the node.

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
// node or is shorter than its fields (its name included): the node ends
// there. An empty name is an entry like another; the entry rules leave it
// out.
BOOLEAN NtfsIndexEntryAt(const NTFS_INDEX_NODE *Node, UINT32 Offset, NTFS_INDEX_ENTRY *Entry);
// Copies the entry's name into Name (NTFS_MAX_NAME_LENGTH + 1 units) with a
// terminator; returns its length.
UINT32 NtfsIndexEntryName(const NTFS_INDEX_ENTRY *Entry, CHAR16 *Name);
// Whether an entry is listed, through the entry rules: Head receives its
// rewritten head. The same judgement for a listing and an Open.
BOOLEAN NtfsAcceptIndexEntry(NTFS_NODE *Directory, const NTFS_INDEX_ENTRY *Entry, NTFS_ENTRY_HEAD *Head);
// Whether an entry is the DOS 8.3 alias of a file Open may reach by it: in
// the DOS name space and passing every other rule. Head as above.
BOOLEAN NtfsAcceptShortName(NTFS_NODE *Directory, const NTFS_INDEX_ENTRY *Entry, NTFS_ENTRY_HEAD *Head);
// Directory: a directory node. Reads its attributes, classifies the node
// if it is not, copies its $INDEX_ROOT value into Buffer (the volume's
// record size) and finds the root node in it. Found; damaged for a damaged
// record or one that cannot be classified; absent when it has no usable
// $INDEX_ROOT (nothing to walk); else a device read's or an allocation's
// status.
NTFS_LOOKUP NtfsReadIndexRoot(NTFS_NODE *Directory, UINT8 *Buffer, NTFS_INDEX_NODE *Root);
// Reads the INDX block of subnode Vcn into Buffer and finds its node.
// Found; absent for a VCN outside the allocation or a block marked free;
// damaged for a VCN inside a block, a block that fails its signature or
// fixups, names another VCN or holds no node; otherwise the device read's
// status.
NTFS_LOOKUP NtfsReadIndexNode(NTFS_NODE *Directory, UINT64 Vcn, UINT8 *Buffer, UINT64 *Index, NTFS_INDEX_NODE *Node);
// A cursor over the tree, in collation order (IndexIterator.cpp): the one
// walker of the tree, shared by listings and Open's lookup, and the one
// place a subnode that cannot be part of the tree (damaged, free, outside
// the allocation, looping, too deep) is skipped. Entries come raw: the
// caller judges them by the entry rules. A device read's status passes up
// and leaves the cursor where it was.
//
// The cursor's record. Its fields are the walker's own: only
// IndexIterator.cpp reads or writes them.
struct NTFS_INDEX_LEVEL {
  UINT8 *Buffer;  // the root's record, or an INDX block
  NTFS_INDEX_NODE Node;
  UINT32 Offset;        // of the current entry in Node
  UINT64 Index;         // block number, below the root
  UINT64 Vcn;           // the block's VCN, below the root
  BOOLEAN SubnodeDone;  // the current entry's subnode was walked (or skipped)
};

struct NTFS_INDEX_CURSOR {
  NTFS_VOLUME *Volume;
  UINT32 Depth;  // level of the current entry; 0 is the root
  // A lookup's cursor holds one block buffer (level 1's) for every level
  // below the root, and Loaded tells whose block lies in it; a level
  // returned to reads its block again, from the cluster cache.
  BOOLEAN OneBlock;
  UINT32 Loaded;
  // Blocks the walk may still read: a tree reads each of its blocks once,
  // so a damaged one that shares or loops its subnodes stops here.
  UINT64 BlocksLeft;
  NTFS_INDEX_LEVEL Levels[NTFS_INDEX_MAX_DEPTH + 1];
};

// Sets Cursor (the caller's record) on Directory's first entry. OneBlock:
// the cursor of a lookup, which holds one index block for every level
// below the root (a walk down, as a seek is, reads nothing twice; a level
// it comes back to is read again, from the cluster cache); a listing's
// holds one per level. What NtfsReadIndexRoot found (absent: nothing to
// walk), or EFI_OUT_OF_RESOURCES as the pool's status; a cursor that was
// not found holds nothing. NtfsCursorClose gives back what it holds.
NTFS_LOOKUP NtfsCursorOpen(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, BOOLEAN OneBlock);
VOID NtfsCursorClose(NTFS_INDEX_CURSOR *Cursor);
// The same for a listing, whose cursor record comes from the volume's pool.
NTFS_LOOKUP NtfsCursorStart(NTFS_NODE *Directory, NTFS_INDEX_CURSOR **Cursor);
VOID NtfsCursorFree(NTFS_INDEX_CURSOR *Cursor);
// Places the cursor on the entry at or after it (*AtEnd TRUE past the last)
// without moving past it.
EFI_STATUS NtfsCursorSettle(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, NTFS_INDEX_ENTRY *Entry,
                            BOOLEAN *AtEnd);
// Moves past the entry NtfsCursorSettle placed.
VOID NtfsCursorStep(NTFS_INDEX_CURSOR *Cursor);
// Moves a fresh cursor down to the first entry that does not sort before
// Name (Length units). An entry on the way down that holds the name and
// that the entry rules list stops it there: *Found is TRUE and Listed
// receives the entry's head and name (its Name points at
// NTFS_MAX_NAME_LENGTH + 1 units). Otherwise NtfsCursorSettle places the
// first entry of the tree that does not sort before Name. EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or a device read's status.
EFI_STATUS NtfsCursorSeek(NTFS_NODE *Directory, NTFS_INDEX_CURSOR *Cursor, const CHAR16 *Name, UINT32 Length,
                          NTFS_DIR_ENTRY *Listed, BOOLEAN *Found);

// Finds Name in the directory's index: a seek of a cursor to it, then a
// walk over the names equal to it. Entry receives the head and name (its
// Name points at NTFS_MAX_NAME_LENGTH + 1 units): a listed entry holding
// the name (the first the seek meets on its way down, else the first after
// it in order), or where none does, the first DOS 8.3 alias holding it (its
// head's Namespace NTFS_NAMESPACE_DOS). Returns found; absent for a name
// not there, not listed, or behind a damaged part of the tree (which no
// listing shows either); or a failed read's or allocation's status.
NTFS_LOOKUP NtfsSearchIndex(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_DIR_ENTRY *Entry);

// Entry: a DOS 8.3 alias NtfsSearchIndex found in Directory. Replaced by
// the listed entry of the same file's long name in Directory, read from
// the file's own $FILE_NAME attributes. Returns found; absent when the
// file has no such long name listed there; or a failed read's or
// allocation's status (ShortNames.cpp).
NTFS_LOOKUP NtfsLongNameEntry(NTFS_NODE *Directory, NTFS_DIR_ENTRY *Entry);

// Symbolic links (FollowLink.cpp).
//
// Node: a node whose key may mark a link. Target: receives the link's
// target as a relative path with '\' separators (in the volume's pool; the
// caller frees it). Found; absent when the node is no link; not followed
// for a link that is not followed (absolute, a junction, damaged); or a
// read's or an allocation's status.
NTFS_LOOKUP NtfsReadLinkTarget(NTFS_NODE *Node, CHAR16 **Target);

// Current: the node a walk step reached; Rest: the part of the path after
// it. When Current is a link that is followed, Rest becomes its target
// followed by the old rest and Current the link's directory. Returns
// EFI_SUCCESS (also for a node that is no link); EFI_NOT_FOUND for a link
// not followed or one too many; a read's or an allocation's status.
EFI_STATUS NtfsFollowLink(NTFS_NODE **Current, CHAR16 **Rest, NtfsLinkWalk *Walk);
// Walks Path (writable, '\' separated, relative) from *Current, following
// links; Current receives the node reached. Returns EFI_SUCCESS,
// EFI_NOT_FOUND for a malformed or missing path, or a step's status.
EFI_STATUS NtfsWalkPath(NTFS_NODE **Current, CHAR16 *Path, NtfsLinkWalk *Walk);
