// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the directory code: the rules that decide which index
// entries are shown, the view of a directory's $INDEX_ROOT, and the reader
// of its INDX blocks through the node's $I30 streams.

#pragma once

#include "NtfsDriver.h"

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

// TRUE when the entry's record is Directory's own or that of a directory
// above it on its node chain: such an entry is neither listed nor matched
// by Open, so no recursion through listed names returns where it has been.
BOOLEAN NtfsEntryLeadsBack(NTFS_NODE *Directory, const NTFS_ENTRY_HEAD *Head);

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
