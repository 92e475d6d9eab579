// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The records every layer shares: the volume, the streams it and its nodes
// embed, and the driver-wide state. The driver's own records are laid out
// naturally, so a strict-alignment target reads their fields with plain loads.

#pragma once

#include "NtfsBytes.h"
#include "NtfsList.h"
#include "Uefi.h"

// Buckets of a volume's table of the nodes reached by name (dir/Nodes.cpp).
constexpr UINT32 NTFS_NAME_BUCKETS = 512;

// Read classes of NtfsReadVolume.
constexpr UINT32 NTFS_CLASS_MFT = 1;
constexpr UINT32 NTFS_CLASS_INDEX = 2;
constexpr UINT32 NTFS_CLASS_DIRECT = 3;

// Volume record.
constexpr UINT32 NTFS_BOOT_SECTOR_COPY = 84;
constexpr UINT32 NTFS_LABEL_UNITS = 128;

struct NTFS_NODE;
struct NTFS_POOL_PAGE;
struct NTFS_CACHE_BLOCK;

// A read class of the cluster cache (storage/ClusterCache.cpp): its
// descriptors are CacheSlots[FirstSlot] to CacheSlots[FirstSlot + Slots - 1];
// the first Backed of them have buffers and are the class's blocks.
struct NTFS_CACHE_CLASS {
  UINT32 FirstSlot;
  UINT32 Slots;
  UINT32 Backed;
};

// One extent of a non-resident stream: Clusters clusters from stream
// cluster Vcn lie at volume cluster Lcn, or are a hole (NTFS_HOLE) that
// reads as zeros.
constexpr UINT64 NTFS_HOLE = ~0ull;
struct NTFS_EXTENT {
  UINT64 Vcn;
  UINT64 Lcn;
  UINT64 Clusters;
};

// The contents of one attribute, whatever records it lies in: resident
// bytes (a copy) or an extent map decoded once from every attribute record
// of the attribute, sorted by VCN and covering the clusters the sizes need.
// A compressed $DATA stream is read a compression unit at a time; the unit
// read last stays decompressed in Unit until the stream is closed.
// A stream never opened, or closed, has Open = 0 and owns nothing.
struct NTFS_STREAM {
  UINT8 *Resident;       // resident: the value, Size bytes
  NTFS_EXTENT *Extents;  // non-resident: Count extents in VCN order
  UINT32 Count;
  UINT32 Hint;           // the extent the last read ended in
  UINT64 Size;           // bytes of data
  UINT64 ValidSize;      // bytes below which the data is valid; zeros past it
  UINT64 AllocatedSize;
  UINT32 Class;          // read class of its clusters (NTFS_CLASS_*)
  UINT16 Flags;          // the attribute header's flags (compressed, sparse, ...)
  UINT8 Open;
  UINT8 IsResident;
  UINT8 UnitShift;       // compressed: log2 of the clusters per unit; 0 for data stored as it is
  UINT8 UnitFilled;      // Unit holds unit UnitIndex, decompressed
  UINT8 *Unit;           // compressed: one unit's bytes, then room for its clusters as stored
  UINT64 UnitIndex;
};

// Read-ahead of file data. A handle that reads a file sequentially in
// pieces smaller than a window has the bytes after its position read into
// a window of its own, one device request per window, and its following
// Reads copied from there. Windows are few per volume (their memory is
// bounded however many handles read) and given back when their handle is
// closed, reaches the end of its data, or the volume is invalidated.
// Bytes of one window: requests of this size and above cost a device
// little more than their transfer, on USB and SD as on disks.
constexpr UINT32 NTFS_READ_WINDOW_BYTES = 256 * 1024;
// Windows a volume holds at most, all handles together.
constexpr UINT32 NTFS_READ_WINDOWS_PER_VOLUME = 4;

struct NTFS_READ_AHEAD;

// A window: one AllocatePool block, this header followed by the data,
// which starts on the next NTFS_READ_WINDOW_ALIGN boundary: the copies out
// of it then load whole cache lines, where a pool block's 8-byte alignment
// would split every other wide load across two.
constexpr UINT32 NTFS_READ_WINDOW_ALIGN = 64;
// It holds Length bytes of one stream from stream byte Offset on, read
// from volume byte Address on, all in one extent and below the valid data.
struct NTFS_READ_WINDOW {
  NTFS_READ_AHEAD *Owner;  // the handle's read-ahead the window serves
  UINT64 Offset;
  UINT64 Address;
  UINT32 Length;
  NTFS_LIST_LINK Link;     // on the volume's ReadWindows, least recently used first
};
constexpr UINT32 NTFS_READ_WINDOW_BLOCK_BYTES =
    sizeof(NTFS_READ_WINDOW) + NTFS_READ_WINDOW_ALIGN - 1 + NTFS_READ_WINDOW_BYTES;

// A handle's read-ahead: its window (nullptr when it holds none) and the
// sequential streak its Reads are on. A streak is the run of Reads each of
// which starts where the one before ended; each window read is at most the
// bytes the streak has asked for so far plus the current Read, so the
// device never reads more than twice the bytes asked for, whatever the
// pattern. All zero: no window, no streak.
struct NTFS_READ_AHEAD {
  NTFS_READ_WINDOW *Window;
  UINT64 StreakEnd;    // stream byte after the last piece read
  UINT64 StreakBytes;  // bytes asked for in the streak so far (0: none)
};

using NtfsWindowList = NtfsListView<NTFS_READ_WINDOW, offsetof(NTFS_READ_WINDOW, Link)>;

// Signature of the record behind the simple file system protocol the
// driver installs, checked where the pointer becomes a record; cleared when
// the record is given back, so a stale or foreign pointer is told apart.
constexpr UINT32 NTFS_VOLUME_SIGNATURE = 0x564F544B;  // "KTOV"

struct NTFS_VOLUME {
  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: the interface pointer is the record.
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  UINT32 Signature;  // NTFS_VOLUME_SIGNATURE while the record is live

  EFI_HANDLE Handle;
  EFI_STATUS Status;
  UINT8 BootSector[NTFS_BOOT_SECTOR_COPY];
  UINT8 LabelValid;
  CHAR16 Label[NTFS_LABEL_UNITS];
  CHAR16 *ControllerName;
  UINT8 SectorShift;
  UINT32 ClusterSize;
  UINT64 DataSectors;
  UINT64 VolumeSize;
  UINT8 ReadOnly;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT32 MediaId;
  UINT32 UnprobedOpens;  // OpenVolume calls on removable media since sector 0 was last read
  UINT32 MftCacheBytes;
  UINT32 IndexCacheBytes;
  UINT8 *RecordBuffer;
  VOID *CacheMemory;          // the cache's descriptors and its first buffers
  NTFS_CACHE_BLOCK *CacheSlots;  // every descriptor of both classes, in one array
  NTFS_CACHE_CLASS CacheClasses[2];  // NTFS_CLASS_MFT, then NTFS_CLASS_INDEX
  NTFS_NODE *Root;
  NTFS_LIST Nodes;
  NTFS_LIST IdleNodes;       // nodes nothing refers to, in the order they became so (dir/Nodes.cpp)
  NTFS_NODE *NamedNodes[NTFS_NAME_BUCKETS];  // every node but the root, by parent and folded name
  NTFS_LIST OpenFiles;
  NTFS_LIST CacheBlocks;
  NTFS_LIST PoolPages;
  NTFS_POOL_PAGE *LastFreedPage;  // the page of the pool's last free, the first a free looks at
  NTFS_LIST ReadWindows;     // read-ahead windows (storage/ReadAhead.cpp)
  NTFS_STREAM Mft;           // $MFT's unnamed $DATA: where every record lies
  EFI_STATUS MediaLost;      // EFI_NO_MEDIA or EFI_MEDIA_CHANGED seen by a read; acted on at the protocol's exit

  // Geometry beyond the boot-sector copy.
  UINT32 RecordSize;        // bytes per MFT record
  UINT32 RecordBufferSize;  // bytes RecordBuffer holds
  UINT32 CacheClusterSize;  // cache block size the cache buffers were carved for
  UINT32 CacheBlockSize;    // bytes per cache block for this geometry: the cluster, or a piece of it

  // The volume's $UpCase table, read on the first name comparison of a
  // mount (AllocatePool); NULL while not read. UpCaseUnusable: this mount's
  // table is absent or malformed, so names fold ASCII letters only.
  UINT16 *UpCase;
  UINT8 UpCaseUnusable;
  // Handle records given out and not yet closed, open or cut off. A stopped
  // volume's record and pool pages stay until the last of them is closed.
  UINT32 HandleRecords;
  UINT8 Stopped;
};

static_assert(offsetof(NTFS_VOLUME, Revision) == 0 && offsetof(NTFS_VOLUME, OpenVolume) == 8,
              "NTFS_VOLUME begins with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
// Natural layout: no record is packed below the alignment of the pointers it holds.
constexpr size_t kNtfsRecordAlign = alignof(VOID *);
static_assert(alignof(NTFS_VOLUME) >= kNtfsRecordAlign, "the driver's own records are laid out naturally");

extern EFI_SYSTEM_TABLE *gNtfsSystemTable;
extern EFI_BOOT_SERVICES *gNtfsBootServices;
// File handle records of every volume given out and not yet closed, open or
// cut off: each holds function pointers into this image, so Unload refuses
// while any remains.
extern UINT32 gNtfsHandleRecords;

inline void NtfsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  gNtfsBootServices->CopyMem(Destination, Source, Length);
}
inline void NtfsZeroMem(VOID *Buffer, UINTN Length) { gNtfsBootServices->SetMem(Buffer, Length, 0); }

// The volume's status as a caller would see it now: a medium loss not yet
// acted on, else Status.
inline EFI_STATUS NtfsVolumeHealth(const NTFS_VOLUME *Volume) {
  return EFI_ERROR(Volume->MediaLost) ? Volume->MediaLost : Volume->Status;
}
