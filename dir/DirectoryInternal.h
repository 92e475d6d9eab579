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

// The shortest index entry that can carry a name: 82 fixed bytes plus one
// name unit, rounded to 8. A remaining count below it holds only the end
// entry. An $INDEX_ROOT attribute of exactly this length (with its $I30
// name) holds nothing but the end entry.
constexpr INT32 NTFS_MIN_NAMED_ENTRY = 88;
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

// Maps byte offsets of a non-resident stream to volume clusters through a
// run list, moving forward only.
struct NTFS_STREAM_MAP {
  const UINT8 *Cursor;
  const UINT8 *End;
  UINT64 Lcn;     // first cluster of the current run
  UINT64 RunVcn;  // stream cluster where the current run begins
  UINT64 RunEnd;  // stream cluster just past the current run
};

VOID NtfsStartStreamMap(NTFS_STREAM_MAP *Map, const UINT8 *Runs, UINT32 RunsBytes);
// Reads Length bytes of the stream from byte Offset on into Buffer with read
// class Class; offsets must not go backwards between calls on one map.
// EFI_END_OF_FILE when the runs end before the range does; otherwise the
// status of the volume read.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM_MAP *Map, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 Class);

// Which blocks of a directory's index allocation are in use, from its $I30
// bitmap (one bit per block, lowest bit first). A resident bitmap is copied
// out of the record, which the block reads overwrite; a non-resident one is
// read through its runs as the blocks are visited, in ascending order.
struct NTFS_INDEX_BITMAP {
  BOOLEAN Present;
  UINT64 Length;  // bytes of bitmap
  UINT8 *Bytes;   // resident copy, from the volume's pool
  UINT8 Runs[NTFS_NODE_RUNS_BYTES];
  NTFS_STREAM_MAP Map;
  UINT64 LoadedIndex;  // byte of a non-resident bitmap held in Loaded
  UINT8 Loaded;
};

// Takes the bitmap from the directory's fixed-up record. Without one every
// block counts as in use. EFI_SUCCESS, or the status of a failed allocation.
EFI_STATUS NtfsLoadIndexBitmap(NTFS_VOLUME *Volume, const UINT8 *Record, NTFS_INDEX_BITMAP *Bitmap);
// Whether block Index is in use. EFI_END_OF_FILE past the bitmap's end (no
// later block is in use); a failed read of a non-resident bitmap returns
// the read's status.
EFI_STATUS NtfsIndexBlockInUse(NTFS_VOLUME *Volume, NTFS_INDEX_BITMAP *Bitmap, UINT64 Index, BOOLEAN *InUse);
VOID NtfsFreeIndexBitmap(NTFS_VOLUME *Volume, NTFS_INDEX_BITMAP *Bitmap);

// The last step of a path walk. Node: the node the walk reached; NewHandle:
// receives a handle on it; OpenMode: passed to the handle. Re-reads the
// node's record (the root's state comes from the mount) to learn where its
// data or index lies and the true sizes of a file. Returns EFI_SUCCESS, the
// record read's status (a device status, or EFI_NOT_FOUND for a damaged
// record), EFI_NOT_FOUND for an unusable one, EFI_ACCESS_DENIED for a file
// without $DATA, or the status of making the handle.
EFI_STATUS NtfsOpenTarget(NTFS_NODE *Node, NTFS_FILE_HANDLE **NewHandle, UINT64 OpenMode);
