// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the directory layer offers: the node tree, directory listings
// through a cursor, symbolic links, and the path walk of Open. NTFS_NODE
// holds the decoded head of the index entry it was reached through
// (NTFS_ENTRY_HEAD, ntfs/Ntfs.h).

#pragma once

#include "../ntfs/Ntfs.h"

// Node sweep and path components.
constexpr UINT32 NTFS_IDLE_NODE_LIMIT = 32;
constexpr UINT32 NTFS_MAX_COMPONENT = 260;
// Longest name an NTFS index entry holds (its length is one byte).
constexpr UINT32 NTFS_MAX_NAME_LENGTH = 255;


struct NTFS_NODE {
  NTFS_VOLUME *Volume;
  UINT8 IsRoot;
  CHAR16 *Name;
  NTFS_ENTRY_HEAD Entry;
  UINT16 OpenCount;
  NTFS_NODE *Parent;
  NTFS_LIST_LINK NodeLink;
  NTFS_LIST Children;
  NTFS_LIST_LINK SiblingLink;
  UINT32 NameHash;         // NtfsNameHash of Name, for the volume's NamedNodes
  NTFS_NODE *NextNamed;    // the next node of its bucket of NamedNodes
  NTFS_LIST_LINK IdleLink; // on the volume's IdleNodes while Idle
  UINT8 Idle;              // no handle, no child and not the root
  UINT8 Classified;        // the streams and IndexBlockSize are set
  NTFS_STREAM Data;        // files: the unnamed $DATA
  NTFS_STREAM IndexAllocation;  // directories: the $I30 $INDEX_ALLOCATION (closed when all entries lie in the root)
  NTFS_STREAM IndexBitmap; // directories: the $I30 $BITMAP

  NTFS_REPARSE_READER *Reader;  // files: reads the data a reparse point keeps in a form of its own, or nullptr
  UINT64 InitializedSize;  // files: bytes of valid data; past it the file reads as zeros
  UINT32 IndexBlockSize;   // directories: bytes per INDX block, from $INDEX_ROOT
};

// One directory entry as listed: its head after the entry rules and its
// null-terminated name.
struct NTFS_DIR_ENTRY {
  NTFS_ENTRY_HEAD Head;
  CHAR16 *Name;
};

struct NTFS_INDEX_CURSOR;

// A directory handle's place in its listing: the cursor while a listing is
// in progress (NULL before the first Read and after the end), and whether
// the last Read reached the end (SetPosition(0) restarts).
struct NTFS_LISTING {
  NTFS_INDEX_CURSOR *Cursor;
  UINT8 Ended;
};

static_assert(alignof(NTFS_NODE) >= kNtfsRecordAlign && alignof(NTFS_DIR_ENTRY) >= kNtfsRecordAlign,
              "the driver's own records are laid out naturally");

using NtfsNodeList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, NodeLink)>;
using NtfsChildList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, SiblingLink)>;
using NtfsIdleList = NtfsListView<NTFS_NODE, offsetof(NTFS_NODE, IdleLink)>;

inline bool NtfsNodeIsDirectory(const NTFS_NODE *Node) { return (Node->Entry.FileAttributes & EFI_FILE_DIRECTORY) != 0; }


// The classification rule: opens a directory node's $I30 streams and sets
// its IndexBlockSize from its attributes.
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *Directory, NTFS_ATTRIBUTES *Attributes);
BOOLEAN NtfsIndexRootHasEntries(NTFS_ATTRIBUTES *Attributes);
// Whether the file has a $I30 $INDEX_ALLOCATION attribute, usable or not.
BOOLEAN NtfsHasIndexAllocation(NTFS_ATTRIBUTES *Attributes);
EFI_STATUS NtfsCreateChildNode(NTFS_DIR_ENTRY *Source, NTFS_NODE *Parent, NTFS_NODE **Child);
EFI_STATUS NtfsReleaseNode(NTFS_NODE *Node);
// The child of Directory reached before by a name that compares equal to
// Name under the volume's folding, unit for unit to the end of both, or
// nullptr. A lookup costs a hash of Name and a walk of one short bucket,
// however many nodes the volume holds.
NTFS_NODE *NtfsKnownChild(NTFS_NODE *Directory, const CHAR16 *Name);
// Node: a node whose handles or children were just counted up or down.
// Keeps it on the volume's IdleNodes exactly while nothing refers to it (no
// handle, no child, not the root), so the sweep of Close finds the nodes it
// may release without walking every node.
VOID NtfsNoteNodeUse(NTFS_NODE *Node);
// Releases the nodes that were idle when it was called (a node left idle by
// the release of its last child stays for the next sweep).
VOID NtfsReleaseIdleNodes(NTFS_VOLUME *Volume);
// Closes a node's streams once no handle needs them.
VOID NtfsDropNodeStreams(NTFS_NODE *Node);

// Directory listing through a handle's cursor. Directory: the node of a
// checked directory handle, under the lock; Listing: that handle's. Entry: its Name points at NTFS_MAX_NAME_LENGTH + 1
// units of the caller. Places the entry the next Read returns in Entry
// without moving past it; *Found is FALSE at the end of the listing.
// Returns EFI_SUCCESS (a damaged index ends or shortens the listing
// quietly), EFI_OUT_OF_RESOURCES, or a device read's status (the cursor
// stays where it was; a lost medium is acted on at the protocol's exit).
EFI_STATUS NtfsListingPeek(NTFS_NODE *Directory, NTFS_LISTING *Listing, NTFS_DIR_ENTRY *Entry, BOOLEAN *Found);
// Moves the cursor past the entry the last NtfsListingPeek placed.
VOID NtfsListingAdvance(NTFS_LISTING *Listing);
// Gives back what the handle's listing holds; the next Read starts afresh.
VOID NtfsListingRelease(NTFS_LISTING *Listing);

// Whether an entry's key marks a possible symbolic link: a symbolic-link or
// junction reparse point, or a system file of an Interix link's size. Only
// such entries cost a record read to tell.
BOOLEAN NtfsMayBeLink(const NTFS_ENTRY_HEAD *Head);
// Directory: a directory being listed; Name: the name of one of its
// entries whose key may mark a link; Head: a copy of the entry's head,
// replaced by the target's (with its true sizes) for a link that is
// followed. Found for a followed link; absent for an entry that is no link
// (Head unchanged); not followed for a link that is not followed, whose
// target cannot be read or is a directory holding the link (the entry is
// left out, so a tree copied through listings ends); or a read's or an
// allocation's status.
NTFS_LOOKUP NtfsListedLinkHead(NTFS_NODE *Directory, const CHAR16 *Name, NTFS_ENTRY_HEAD *Head);

// What a path walk keeps for its links: the path last spliced together
// (freed with the walk) and the links followed so far.
struct NtfsLinkWalk {
  CHAR16 *Owned = nullptr;
  NTFS_VOLUME *Volume = nullptr;  // the pool Owned lies in
  UINT32 Links = 0;
  const CHAR16 *LastLinkName = nullptr;  // the link the caller's path ended in, if any
  NtfsLinkWalk() = default;
  NtfsLinkWalk(const NtfsLinkWalk &) = delete;
  NtfsLinkWalk &operator=(const NtfsLinkWalk &) = delete;
  ~NtfsLinkWalk();
};

// The path walk of Open. Start: the node of the handle Open was called on;
// Path: cursor into a writable copy of the file name (a trailing backslash
// may be overwritten); Walk: the caller's, kept until the handle is named;
// Target: receives the node reached, classified as the last step of Open
// needs it. Returns EFI_SUCCESS, EFI_NOT_FOUND for a malformed or missing
// path (or a link not followed), or the status of a failed read or of the
// last step (what NtfsClassifyTarget returns).
EFI_STATUS NtfsResolvePath(NTFS_NODE *Start, CHAR16 **Path, NtfsLinkWalk *Walk, NTFS_NODE **Target);
// Reads a node's record and opens its streams, as the last step of Open
// does, unless it is classified already: a file's unnamed $DATA with its
// true sizes, or a directory's index. Returns EFI_SUCCESS, the record
// read's status (a device status, or EFI_NOT_FOUND for a damaged record),
// EFI_NOT_FOUND for an unusable one, EFI_ACCESS_DENIED for a file without
// readable $DATA, EFI_VOLUME_CORRUPTED for data whose extent map or record
// chain is broken.
EFI_STATUS NtfsClassifyTarget(NTFS_NODE *Node);
