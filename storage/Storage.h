// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the storage layer offers: the volume's private pool, reads of the
// device by sector, and the cluster cache for metadata.

#pragma once

#include "NtfsVolume.h"

// Private pool: 32 KiB pages of 128-byte chunks behind a 256-byte map.
constexpr UINT32 NTFS_CHUNK_SIZE = 128;
constexpr UINT32 NTFS_POOL_CHUNKS = 256;
constexpr UINT32 NTFS_POOL_MAP_BYTES = NTFS_POOL_CHUNKS;
constexpr UINT32 NTFS_POOL_PAGE_BYTES = NTFS_POOL_MAP_BYTES + NTFS_POOL_CHUNKS * NTFS_CHUNK_SIZE;
constexpr UINT32 NTFS_POOL_MAX_SMALL = 1024;  // larger requests go to AllocatePool
// The largest block NtfsAllocate hands out (its size is 32 bits).
constexpr UINTN NTFS_MAX_BLOCK_BYTES = 0xFFFFFFFFu;

// Cache memory per read class, in at most NTFS_CACHE_CLASS_MAX_BLOCKS
// blocks (small clusters take less) and at least two. Directory walks and
// the Opens of a directory's files in turn read MFT records and index
// blocks in runs of up to half a class (see ClusterCache.cpp). A class
// starts with its FIRST bytes and doubles while every block it has holds
// something, up to the most: a mount that reads a few records and blocks
// obtains and gives back only those.
constexpr UINT32 NTFS_MFT_CACHE_BYTES = 262144;
constexpr UINT32 NTFS_INDEX_CACHE_BYTES = 131072;
constexpr UINT32 NTFS_MFT_CACHE_FIRST_BYTES = 16384;
constexpr UINT32 NTFS_INDEX_CACHE_FIRST_BYTES = 32768;
constexpr UINT32 NTFS_CACHE_CLASS_MAX_BLOCKS = 64;
// A cache block holds a whole cluster up to 64 KiB. Larger clusters (NTFS
// allows up to 2 MiB) are cached in 4 KiB pieces, so the cache and the
// record buffer stay the size they have on 4 KiB clusters: MFT records and
// index blocks are no larger than 4 KiB on such volumes.
constexpr UINT32 NTFS_WHOLE_CLUSTER_CACHE_MAX = 65536;
constexpr UINT32 NTFS_CLUSTER_PIECE_CACHE = 4096;

struct NTFS_CACHE_BLOCK {
  UINT64 FirstByte;
  UINT64 EndByte;
  UINT8 *Data;
  UINT32 Class;
  NTFS_LIST_LINK Link;
};

struct NTFS_POOL_PAGE {
  UINT8 *Map;
  UINT32 ChunkCount;
  UINT32 FreeChunks;  // chunks of the page not in a run, so a search skips a page too full at once
  UINT32 FirstFree;   // no chunk below it is free, so a search starts there
  UINT8 *ChunkBase;
  UINT8 *ChunkEnd;
  NTFS_LIST_LINK Link;
};
static_assert(alignof(NTFS_CACHE_BLOCK) >= kNtfsRecordAlign && alignof(NTFS_POOL_PAGE) >= kNtfsRecordAlign,
              "the driver's own records are laid out naturally");

using NtfsCacheList = NtfsListView<NTFS_CACHE_BLOCK, offsetof(NTFS_CACHE_BLOCK, Link)>;
using NtfsPageList = NtfsListView<NTFS_POOL_PAGE, offsetof(NTFS_POOL_PAGE, Link)>;


// ---- The private pool (Pool.cpp): every block of driver memory ----
EFI_STATUS NtfsAllocate(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero);
EFI_STATUS NtfsAllocateChunks(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero);
EFI_STATUS NtfsFree(NTFS_VOLUME *Volume, VOID *Buffer);
// Gives back every page of a volume whose pool nothing uses any more.
VOID NtfsReleasePoolPages(NTFS_VOLUME *Volume);

// ---- Reads (ReadVolume.cpp) ----
// Length bytes at byte Offset of sector Sector: classes NTFS_CLASS_MFT and
// NTFS_CLASS_INDEX through the cluster cache, NTFS_CLASS_DIRECT from the
// device straight into Buffer. Reach: for a read of a stream's clusters,
// the bytes from the first on that its extent holds (at least Length); a
// cache miss within them may read the blocks after it in the same request
// (0: not known, a miss reads one block).
EFI_STATUS NtfsReadVolume(NTFS_VOLUME *Volume, VOID *Buffer, UINT64 Sector, UINT32 Offset, UINT32 Length,
                          UINT32 Class, UINT64 Reach = 0);
// Bytes the device holds (its media's blocks), and bytes the volume's
// clusters span by its boot sector. A volume larger than its device mounts;
// reads of what lies past the device answer EFI_VOLUME_CORRUPTED.
UINT64 NtfsDeviceBytes(const NTFS_VOLUME *Volume);
UINT64 NtfsVolumeBytes(const NTFS_VOLUME *Volume);

// ---- The cluster cache (ClusterCache.cpp): its whole life ----
// Sets MftCacheBytes and IndexCacheBytes, the most each class may take, for
// the volume's CacheBlockSize.
VOID NtfsSizeCacheClasses(NTFS_VOLUME *Volume);
// Carves a new cache for the current CacheBlockSize: the descriptors of
// every block the classes may have, in CacheSlots, and the buffers of
// each class's first blocks, linked on CacheBlocks; the classes grow from
// there (NtfsCacheGetBlock). EFI_SUCCESS or EFI_OUT_OF_RESOURCES.
EFI_STATUS NtfsCarveCache(NTFS_VOLUME *Volume);
// Carves the cache afresh unless the one in force was carved for blocks at
// least as large as the volume's (a medium mounted since may have larger
// clusters); a failure leaves the old cache in place. EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS NtfsFitCache(NTFS_VOLUME *Volume);
// The bytes at Address through the cache, a miss filling the class's least
// recently used block, or a run of blocks within Reach, the class growing
// first when all its blocks hold something (see ClusterCache.cpp for the
// statuses).
EFI_STATUS NtfsCacheGetBlock(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, UINT32 Class,
                             const UINT8 **Source, UINT32 *Piece, UINT64 Reach = 0);
// The bytes at Address when a block of the class holds them; no device read.
BOOLEAN NtfsCacheLookup(NTFS_VOLUME *Volume, UINT32 Class, UINT64 Address, UINT32 Length, const UINT8 **Source,
                        UINT32 *Piece);
// Empties every cluster-cache block (FirstByte = EndByte = 0 matches no
// lookup); each keeps its place in CacheBlocks, its class and its buffer.
VOID NtfsEmptyCacheBlocks(NTFS_VOLUME *Volume);
// Gives back the cache memory, if any; the cache holds no block after it.
VOID NtfsFreeCache(NTFS_VOLUME *Volume);

// ---- Read-ahead (ReadAhead.cpp) ----
// Volume: the volume; State: the reading handle's read-ahead; Sector and
// InSector: the piece's first byte is (Sector << SectorShift) + InSector;
// Length: its bytes, all in one extent; Offset: the stream byte they start
// at; Reach: the bytes from there on that the same extent holds below the
// stream's valid data (at least Length), which no window passes; Buffer:
// where the piece goes. Serves the piece from the handle's window, or
// reads it with the window after it when the streak asks for one, or reads
// it alone straight into Buffer. A window that cannot be had (no memory)
// only means no read-ahead.
// Returns EFI_SUCCESS; EFI_INVALID_PARAMETER for a range past 64-bit
// addresses; the device's status (the handle's window is given back and
// nothing of the piece counts as read).
EFI_STATUS NtfsReadAhead(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Sector, UINT32 InSector,
                         UINT32 Length, UINT64 Offset, UINT64 Reach, VOID *Buffer);
// Volume, State: as for NtfsReadAhead; Offset, Length: stream bytes a
// Read asks for (Length at least 1). When the handle's window holds them
// all, copies them to Buffer and returns TRUE (the window was filled from
// one extent below the valid data, so the map need not be walked again);
// else FALSE, and nothing changes.
BOOLEAN NtfsReadAheadServe(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State, UINT64 Offset, UINT32 Length,
                           VOID *Buffer);
// State: a handle's read-ahead; Offset, Length: stream bytes it received
// without its window (zeros of a hole, a Read as large as a window). The
// streak goes on through them.
VOID NtfsReadAheadPassed(NTFS_READ_AHEAD *State, UINT64 Offset, UINT64 Length);
// Gives back the handle's window, if it holds one; the streak starts anew.
VOID NtfsReadAheadRelease(NTFS_VOLUME *Volume, NTFS_READ_AHEAD *State);
// Gives back every window of the volume (invalidation, Stop).
VOID NtfsReleaseReadWindows(NTFS_VOLUME *Volume);

// ---- A volume's memory (VolumeMemory.cpp) ----
// Gives back the record buffer and the cache memory, if the volume has them.
VOID NtfsReleaseVolumeBuffers(NTFS_VOLUME *Volume);
// Gives back a volume record with everything it still holds: record buffer,
// cache memory, pool pages. No handle record may remain in its pool.
VOID NtfsFreeVolume(NTFS_VOLUME *Volume);
