// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the directory code: the rules that decide which index
// entries are shown, the view of a directory's $INDEX_ROOT, and the reader
// of its INDX blocks through the node's $I30 streams.

#pragma once

#include "NtfsDriver.h"

// Applies the entry rules to a copy of an index entry's head: marks system
// records hidden and system, rewrites the directory bit and masks the sizes.
// Returns FALSE for an entry that is not listed (compressed or encrypted
// data, data a reparse point keeps elsewhere, or a DOS name).
BOOLEAN NtfsApplyEntryRules(NTFS_ENTRY_HEAD *Head);

// The resident $INDEX_ROOT value named $I30 of the file whose attributes
// are given, valid while they are open; EFI_NOT_FOUND when there is none
// or its value is not resident.
EFI_STATUS NtfsIndexRootValue(NTFS_ATTRIBUTES *Attributes, NtfsBytes *Value);

// Whether index block Index of Directory's $I30 allocation is in use ($I30 $BITMAP bit; TRUE when there is no bitmap). EFI_END_OF_FILE past the bitmap or the allocation; else a read's status.
EFI_STATUS NtfsIndexBlockInUse(NTFS_NODE *Directory, UINT64 Index, BOOLEAN *InUse);
// Reads index block Index (Directory->IndexBlockSize bytes at byte Index * IndexBlockSize of the $I30 allocation) into Buffer, checks the INDX signature and applies its fixups. EFI_VOLUME_CORRUPTED for a block that fails them, EFI_END_OF_FILE past the allocation, else the device read's status.
EFI_STATUS NtfsReadIndexBlock(NTFS_NODE *Directory, UINT64 Index, UINT8 *Buffer);
// Number of index blocks the allocation holds (0 without one).
UINT64 NtfsIndexBlockCount(NTFS_NODE *Directory);

// The last step of a path walk. Node: the node the walk reached; NewHandle:
// receives a handle on it; OpenMode: passed to the handle. Reads the node's
// record (the root's state comes from the mount) and opens its streams: a
// file's unnamed $DATA with its true sizes, or a directory's index.
// Returns EFI_SUCCESS, the record read's status (a device status, or
// EFI_NOT_FOUND for a damaged record), EFI_NOT_FOUND for an unusable one,
// EFI_ACCESS_DENIED for a file without readable $DATA, EFI_VOLUME_CORRUPTED
// for data whose extent map or record chain is broken, or the status of
// making the handle.
EFI_STATUS NtfsOpenTarget(NTFS_NODE *Node, NTFS_FILE_HANDLE **NewHandle, UINT64 OpenMode);

// Symbolic links (FollowLink.cpp).
//
// Node: a node whose key may mark a link. Target: receives the link's
// target as a relative path with '\' separators (from AllocatePool; the
// caller frees it). Returns EFI_SUCCESS; EFI_UNSUPPORTED when the node is
// no link; EFI_NOT_FOUND for a link that is not followed (absolute, a
// junction, damaged); a read's or an allocation's status.
EFI_STATUS NtfsReadLinkTarget(NTFS_NODE *Node, CHAR16 **Target);

// What a path walk keeps for its links: the path last spliced together
// (freed with the walk) and the links followed so far.
struct NtfsLinkWalk {
  CHAR16 *Owned = nullptr;
  UINT32 Links = 0;
  const CHAR16 *LastLinkName = nullptr;  // the link the caller's path ended in, if any
  NtfsLinkWalk() = default;
  NtfsLinkWalk(const NtfsLinkWalk &) = delete;
  NtfsLinkWalk &operator=(const NtfsLinkWalk &) = delete;
  ~NtfsLinkWalk();
};
// Current: the node a walk step reached; Rest: the part of the path after
// it. When Current is a link that is followed, Rest becomes its target
// followed by the old rest and Current the link's directory. Returns
// EFI_SUCCESS (also for a node that is no link); EFI_NOT_FOUND for a link
// not followed or one too many; a read's or an allocation's status.
EFI_STATUS NtfsFollowLink(NTFS_NODE **Current, CHAR16 **Rest, NtfsLinkWalk *Walk);
// Handle: a handle just made on a link's target; LinkName: the name of the
// link the caller's path ended in, which GetInfo then reports. Returns
// EFI_SUCCESS, or an allocation's status with the handle closed.
EFI_STATUS NtfsNameHandleByLink(NTFS_FILE_HANDLE *Handle, const CHAR16 *LinkName);
// Walks Path (writable, '\' separated, relative) from *Current, following
// links; Current receives the node reached. Returns EFI_SUCCESS,
// EFI_NOT_FOUND for a malformed or missing path, or a step's status.
EFI_STATUS NtfsWalkPath(NTFS_NODE **Current, CHAR16 *Path, NtfsLinkWalk *Walk);
// Reads a node's record and opens its streams, as the last step of Open
// does, unless it is classified already. Returns what NtfsOpenTarget
// returns but for the making of the handle.
EFI_STATUS NtfsClassifyTarget(NTFS_NODE *Node);
