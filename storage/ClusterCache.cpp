// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The cluster cache. A block holds one cluster, or for clusters above
// 64 KiB one CacheBlockSize piece of it, aligned to its own size.
// CacheBlocks is the recency order of every block of
// both classes: least recently used at the head, most recently used at the
// tail. A block serves only requests of its own class, so each class keeps
// its own blocks and its own least-recently-used victim. The descriptors
// of every block a class may have lie in one array (CacheSlots), carved at
// once; the class's buffers are one chunk, in slot order, carved for its
// first blocks and replaced by a chunk twice as large as it grows
// (GrowClass). A block with FirstByte = EndByte = 0 is empty and matches
// nothing.

#include "DeviceRead.h"

namespace {

// The bytes of Block from Address on, at most Length of them.
VOID CachePiece(const NTFS_CACHE_BLOCK *Block, UINT64 Address, UINT32 Length, const UINT8 **Source, UINT32 *Piece) {
  UINT64 Available = Block->EndByte - Address;
  *Source = Block->Data + (Address - Block->FirstByte);
  *Piece = Available < Length ? static_cast<UINT32>(Available) : Length;
}

}  // namespace

// Volume: the volume; Class: NTFS_CLASS_MFT or NTFS_CLASS_INDEX; Address:
// volume byte address; Length: bytes still wanted (at least 1). On a hit,
// Source points at Address inside the block, Piece is the bytes available
// from there (at most Length) and the block becomes the most recently used.
// Returns TRUE on a hit, FALSE otherwise.
BOOLEAN NtfsCacheLookup(NTFS_VOLUME *Volume, UINT32 Class, UINT64 Address, UINT32 Length, const UINT8 **Source,
                        UINT32 *Piece) {
  NtfsCacheList Blocks(&Volume->CacheBlocks);
  for (NTFS_CACHE_BLOCK *Block = Blocks.Last(); Block != nullptr; Block = NtfsCacheList::Prev(Block)) {
    if (Block->Class != Class || Address < Block->FirstByte || Address >= Block->EndByte) {
      continue;
    }
    CachePiece(Block, Address, Length, Source, Piece);
    Blocks.MoveToTail(Block);
    return TRUE;
  }
  return FALSE;
}

namespace {

NTFS_CACHE_CLASS *ClassOf(NTFS_VOLUME *Volume, UINT32 Class) {
  return &Volume->CacheClasses[Class == NTFS_CLASS_MFT ? 0 : 1];
}

// The least recently used block of Class, empty or not; nullptr when the
// class has no blocks.
NTFS_CACHE_BLOCK *CacheVictim(NTFS_VOLUME *Volume, UINT32 Class) {
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    if (Block->Class == Class) {
      return Block;
    }
  }
  return nullptr;
}

// Volume: the volume; Class: a class whose least recently used block holds
// something. Doubles the class's blocks, up to its Slots: one new chunk
// takes the place of the class's buffers, what they hold copied over, so
// the class's buffers always follow one another in slot order and a run
// fills any row of them in one request. The new blocks join empty at the
// head of the recency order, where this miss and the next ones fill them.
// Returns the first new block, or nullptr when the class has all its
// blocks or the memory cannot be had (the class then replaces its blocks
// as before).
NTFS_CACHE_BLOCK *GrowClass(NTFS_VOLUME *Volume, UINT32 Class) {
  NTFS_CACHE_CLASS *Part = ClassOf(Volume, Class);
  NTFS_CACHE_BLOCK *Slots = &Volume->CacheSlots[Part->FirstSlot];
  UINT32 Held = Part->Backed;
  UINT32 Room = Part->Slots - Held;
  UINT32 Added = Held < Room ? Held : Room;
  UINT32 BlockSize = Volume->CacheClusterSize;
  VOID *Memory = nullptr;
  if (Added == 0 || EFI_ERROR(NtfsAllocate(Volume, (Held + Added) * BlockSize, &Memory, FALSE))) {
    return nullptr;
  }
  UINT8 *Buffers = static_cast<UINT8 *>(Memory);
  NtfsCopyMem(Buffers, Slots[0].Data, Held * BlockSize);
  NtfsFree(Volume, Slots[0].Data);
  for (UINT32 I = 0; I < Held; I++) {
    Slots[I].Data = Buffers + static_cast<UINTN>(I) * BlockSize;
  }
  NtfsCacheList Cache(&Volume->CacheBlocks);
  for (UINT32 I = Held + Added; I-- > Held;) {
    Slots[I].FirstByte = 0;
    Slots[I].EndByte = 0;
    Slots[I].Data = Buffers + static_cast<UINTN>(I) * BlockSize;
    Cache.Prepend(&Slots[I]);
  }
  Part->Backed = Held + Added;
  return &Slots[Held];
}

// A miss of a stream's block reads blocks after it in the same extent with
// it, in one device request: a run. Its length follows the reader: a miss
// right after blocks the class holds (a listing, or Opens walking the MFT
// records of a directory's files in turn) reads twice as many blocks as it
// finds held in a row before it, so a walk soon costs one request per
// RunMaxBlocks blocks; a miss anywhere else (a lookup landing at random)
// reads FirstRunBlocks. The run lands in cache blocks whose buffers follow
// one another in memory, so it takes no memory of its own, and it never
// replaces more than half of the class's blocks.
constexpr UINT32 NTFS_FIRST_RUN_BLOCKS = 2;
constexpr UINT32 NTFS_RUN_MAX_BLOCKS = 32;
// What the class holds around the block at Aligned, found in one walk:
// HeldBefore, the blocks right before it that it holds in a row, and
// FreeAfter, the blocks right after it that it does not hold (each at most
// RunMaxBlocks). Blocks are aligned to their size, so a block's distance
// from Aligned is a whole number of blocks.
struct RunNeighbours {
  UINT32 HeldBefore;
  UINT32 FreeAfter;
};

RunNeighbours FindNeighbours(NTFS_VOLUME *Volume, UINT32 Class, UINT64 Aligned) {
  UINT32 BlockSize = Volume->CacheBlockSize;
  UINT64 Before = 0;  // bit I: the class holds the block I + 1 blocks before Aligned
  UINT64 After = 0;   // bit I: the class holds the block I + 1 blocks after Aligned
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    UINT64 First = Block->FirstByte;
    if (Block->Class != Class || Block->EndByte <= First) {
      continue;
    }
    UINT64 Distance = (First < Aligned ? Aligned - First : First - Aligned) / BlockSize;
    if (Distance == 0 || Distance > NTFS_RUN_MAX_BLOCKS) {
      continue;
    }
    if (First < Aligned) {
      Before |= 1ull << (Distance - 1);
    } else {
      After |= 1ull << (Distance - 1);
    }
  }
  RunNeighbours Near = {0, 0};
  while (Near.HeldBefore < NTFS_RUN_MAX_BLOCKS && (Before >> Near.HeldBefore & 1) != 0) {
    Near.HeldBefore++;
  }
  while (Near.FreeAfter < NTFS_RUN_MAX_BLOCKS && (After >> Near.FreeAfter & 1) == 0) {
    Near.FreeAfter++;
  }
  return Near;
}

// Volume: the volume; Class: the class missed; Wanted: blocks the run
// could hold, the missed one included (at least 2). Finds Blocks
// (at most Wanted, at most half the class's blocks) consecutive slots of
// the class, all among the class's less recently used half, the group whose most recently used member is the least
// recent. Returns the first slot, or nullptr when no such group exists or
// the cache's layout allows no run (the class has fewer than 4 blocks, or
// the buffers were carved for larger blocks than those in force).
NTFS_CACHE_BLOCK *CacheRunSlots(NTFS_VOLUME *Volume, UINT32 Class, UINT32 Wanted, UINT32 *Blocks) {
  const NTFS_CACHE_CLASS *Part = ClassOf(Volume, Class);
  UINT32 ClassBlocks = Part->Backed;
  if (Volume->CacheClusterSize != Volume->CacheBlockSize || ClassBlocks > NTFS_CACHE_CLASS_MAX_BLOCKS) {
    return nullptr;
  }
  UINT32 Run = ClassBlocks / 2 < Wanted ? ClassBlocks / 2 : Wanted;
  if (Run < 2) {
    return nullptr;
  }
  NTFS_CACHE_BLOCK *Slots = &Volume->CacheSlots[Part->FirstSlot];
  // Recency rank of every block of the class: 1 for the least recently used.
  UINT32 Rank[NTFS_CACHE_CLASS_MAX_BLOCKS] = {};
  UINT32 Position = 0;
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    if (Block->Class != Class) {
      continue;
    }
    UINTN Slot = static_cast<UINTN>(Block - Slots);
    if (Block < Slots || Slot >= ClassBlocks) {
      return nullptr;  // not a descriptor of the class's array
    }
    Rank[Slot] = ++Position;
  }
  // A run replaces only blocks of the older half, which plain replacement
  // would take over the next misses anyway: blocks in use (an index node
  // above the leaves, the leaf being listed) stay. One request fills the
  // group, whose buffers follow one another as their slots do: the longest
  // row of such slots bounds the run.
  UINT32 Longest = 0;
  UINT32 Row = 0;
  for (UINT32 I = 0; I < ClassBlocks; I++) {
    if (Rank[I] == 0 || Rank[I] > ClassBlocks / 2) {
      Row = 0;
      continue;
    }
    Row++;
    Longest = Row > Longest ? Row : Longest;
  }
  Run = Run < Longest ? Run : Longest;
  for (; Run >= 2; Run--) {
    NTFS_CACHE_BLOCK *Best = nullptr;
    UINT32 BestNewest = ClassBlocks / 2 + 1;
    for (UINT32 Start = 0; Start + Run <= ClassBlocks; Start++) {
      UINT32 Newest = 0;
      for (UINT32 I = Start; I < Start + Run; I++) {
        Newest = Rank[I] > Newest ? Rank[I] : Newest;
        if (Rank[I] == 0) {
          Newest = ~0u;
          break;
        }
      }
      if (Newest < BestNewest) {
        BestNewest = Newest;
        Best = &Slots[Start];
      }
    }
    if (Best != nullptr) {
      *Blocks = Run;
      return Best;
    }
  }
  return nullptr;
}

}  // namespace

// Volume, Address, Length, Class: as for NtfsCacheLookup. Reach: the bytes
// from Address on that the stream's extent holds (0 when not known).
// Source and Piece receive the bytes at Address (Piece at least 1 and at
// most Length), valid until the block is refilled. A miss fills the
// class's least recently used block with the whole aligned block holding
// Address, or with what of it lies before the device's end (when that
// block holds something, the class first grows, and the miss fills one
// of its new blocks); within Reach
// it reads whole blocks after it that no block of the class holds, short
// of the volume's and the device's end, in the same request (a run, as
// long as the blocks the class holds right before Address ask for).
// The run's blocks become the most recently used, in address order. A run
// the device refuses is retried as the one block, unless the medium is
// gone. Returns EFI_SUCCESS; the device's status when the fill fails
// (every block of the fill is left empty); EFI_VOLUME_CORRUPTED for an
// Address past the device's end; EFI_INVALID_PARAMETER when Class has no blocks,
// the cache buffers are smaller than a block of the geometry in force, or
// the block ends past the 64-bit address space.
EFI_STATUS NtfsCacheGetBlock(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, UINT32 Class,
                             const UINT8 **Source, UINT32 *Piece, UINT64 Reach) {
  if (NtfsCacheLookup(Volume, Class, Address, Length, Source, Piece)) {
    return EFI_SUCCESS;
  }
  UINT32 BlockSize = Volume->CacheBlockSize;
  NTFS_CACHE_BLOCK *Victim = CacheVictim(Volume, Class);
  if (Victim == nullptr || BlockSize == 0 || (Volume->CacheClusterSize != 0 && Volume->CacheClusterSize < BlockSize)) {
    return EFI_INVALID_PARAMETER;
  }

  // BlockSize is a power of two: clearing its low bits keeps every higher
  // bit of the 64-bit address.
  UINT64 Aligned = Address & ~static_cast<UINT64>(BlockSize - 1);
  if (Aligned > ~0ull - BlockSize) {
    return EFI_INVALID_PARAMETER;  // the block's end would wrap to 0
  }
  UINT64 DeviceBytes = NtfsDeviceBytes(Volume);
  if (Address >= DeviceBytes) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Fill = DeviceBytes - Aligned < BlockSize ? static_cast<UINT32>(DeviceBytes - Aligned) : BlockSize;
  if (Victim->EndByte != 0) {
    NTFS_CACHE_BLOCK *Grown = GrowClass(Volume, Class);
    Victim = Grown != nullptr ? Grown : Victim;
  }

  // The run: whole blocks after the missed one that lie inside Reach and
  // before the volume's and the device's end, up to the first one the
  // class already holds, as many as the blocks held before it ask for.
  UINT32 Blocks = 1;
  if (Fill == BlockSize && Reach > BlockSize - (Address - Aligned)) {
    UINT64 End = Address + Reach < Address ? ~0ull : Address + Reach;
    UINT64 VolumeBytes = NtfsVolumeBytes(Volume);
    End = End < DeviceBytes ? End : DeviceBytes;
    End = End < VolumeBytes ? End : VolumeBytes;
    UINT64 Room = End > Aligned ? (End - Aligned) / BlockSize : 0;
    RunNeighbours Near = FindNeighbours(Volume, Class, Aligned);
    UINT32 Wanted = 2 * Near.HeldBefore;
    Wanted = Wanted < NTFS_FIRST_RUN_BLOCKS ? NTFS_FIRST_RUN_BLOCKS : Wanted;
    Wanted = Wanted < NTFS_RUN_MAX_BLOCKS ? Wanted : NTFS_RUN_MAX_BLOCKS;
    Wanted = Wanted < 1 + Near.FreeAfter ? Wanted : 1 + Near.FreeAfter;
    Wanted = Wanted < Room ? Wanted : static_cast<UINT32>(Room);
    NTFS_CACHE_BLOCK *First = Wanted > 1 ? CacheRunSlots(Volume, Class, Wanted, &Blocks) : nullptr;
    if (First != nullptr) {
      Victim = First;
    } else {
      Blocks = 1;
    }
  }

  // The read goes into the blocks' own buffers: until it succeeds they
  // hold nothing, so a failed fill cannot leave stale bytes behind under
  // their old addresses.
  for (UINT32 I = 0; I < Blocks; I++) {
    Victim[I].FirstByte = 0;
    Victim[I].EndByte = 0;
  }
  EFI_STATUS Status = NtfsReadDevice(Volume, Aligned, Blocks == 1 ? Fill : Blocks * BlockSize, Victim->Data);
  if (EFI_ERROR(Status) && Blocks > 1 && !EFI_ERROR(Volume->MediaLost)) {
    // A bad sector among the blocks read ahead must not make the one
    // wanted unreadable: it alone is read again.
    Blocks = 1;
    Status = NtfsReadDevice(Volume, Aligned, Fill, Victim->Data);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsCacheList Cache(&Volume->CacheBlocks);
  for (UINT32 I = 0; I < Blocks; I++) {
    UINT64 First = Aligned + static_cast<UINT64>(I) * BlockSize;
    Victim[I].FirstByte = First;
    Victim[I].EndByte = First + (Blocks == 1 ? Fill : BlockSize);
    Cache.MoveToTail(&Victim[I]);
  }
  CachePiece(Victim, Address, Length, Source, Piece);
  return EFI_SUCCESS;
}

VOID NtfsEmptyCacheBlocks(NTFS_VOLUME *Volume) {
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    Block->FirstByte = 0;
    Block->EndByte = 0;
  }
}

namespace {

// Bytes: the memory a class is given; BlockSize: the volume's cache block.
// Bytes in whole blocks, at least two and at most NTFS_CACHE_CLASS_MAX_BLOCKS.
UINT32 ClassBytes(UINT32 Bytes, UINT32 BlockSize) {
  UINT32 Most = NTFS_CACHE_CLASS_MAX_BLOCKS * BlockSize;
  Bytes = Bytes < Most ? Bytes / BlockSize * BlockSize : Most;
  return Bytes > 2 * BlockSize ? Bytes : 2 * BlockSize;
}

}  // namespace

VOID NtfsSizeCacheClasses(NTFS_VOLUME *Volume) {
  Volume->MftCacheBytes = ClassBytes(NTFS_MFT_CACHE_BYTES, Volume->CacheBlockSize);
  Volume->IndexCacheBytes = ClassBytes(NTFS_INDEX_CACHE_BYTES, Volume->CacheBlockSize);
}

// Volume: a volume with its geometry in force. Carves a new cache for the
// current CacheBlockSize: the descriptors of MftCacheBytes / CacheBlockSize
// class-1 slots and IndexCacheBytes / CacheBlockSize class-2 slots, and for
// each class a chunk of buffers for its first blocks
// (NTFS_MFT_CACHE_FIRST_BYTES and NTFS_INDEX_CACHE_FIRST_BYTES, no more
// than the class may have), appended to CacheBlocks, class 1's first. Only
// once all the new memory is had is an older cache given back, so a
// failure leaves the cache in force intact. Returns EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS NtfsCarveCache(NTFS_VOLUME *Volume) {
  UINT32 BlockSize = Volume->CacheBlockSize;
  NTFS_CACHE_CLASS Classes[2];
  Classes[0].FirstSlot = 0;
  Classes[0].Slots = Volume->MftCacheBytes / BlockSize;
  Classes[1].FirstSlot = Classes[0].Slots;
  Classes[1].Slots = Volume->IndexCacheBytes / BlockSize;
  const UINT32 FirstBytes[2] = {NTFS_MFT_CACHE_FIRST_BYTES, NTFS_INDEX_CACHE_FIRST_BYTES};
  VOID *Memory[3] = {nullptr, nullptr, nullptr};  // descriptors, class 1's buffers, class 2's
  UINT32 Slots = Classes[0].Slots + Classes[1].Slots;
  EFI_STATUS Status = NtfsAllocate(Volume, Slots * sizeof(NTFS_CACHE_BLOCK), &Memory[0], FALSE);
  for (UINT32 C = 0; C < 2 && !EFI_ERROR(Status); C++) {
    UINT32 First = ClassBytes(FirstBytes[C], BlockSize) / BlockSize;
    Classes[C].Backed = First < Classes[C].Slots ? First : Classes[C].Slots;
    Status = NtfsAllocate(Volume, Classes[C].Backed * BlockSize, &Memory[1 + C], FALSE);
  }
  if (EFI_ERROR(Status)) {
    for (VOID *Had : Memory) {
      if (Had != nullptr) {
        NtfsFree(Volume, Had);
      }
    }
    return EFI_OUT_OF_RESOURCES;
  }
  NtfsFreeCache(Volume);
  NtfsZeroMem(&Volume->CacheBlocks, sizeof(Volume->CacheBlocks));
  Volume->CacheMemory = Memory[0];
  Volume->CacheSlots = static_cast<NTFS_CACHE_BLOCK *>(Memory[0]);
  Volume->CacheClusterSize = BlockSize;
  NtfsCacheList Cache(&Volume->CacheBlocks);
  for (UINT32 C = 0; C < 2; C++) {
    Volume->CacheClasses[C] = Classes[C];
    for (UINT32 I = 0; I < Classes[C].Slots; I++) {
      NTFS_CACHE_BLOCK *Block = &Volume->CacheSlots[Classes[C].FirstSlot + I];
      Block->FirstByte = 0;
      Block->EndByte = 0;
      Block->Data = nullptr;
      Block->Class = C == 0 ? NTFS_CLASS_MFT : NTFS_CLASS_INDEX;
      if (I < Classes[C].Backed) {
        Block->Data = static_cast<UINT8 *>(Memory[1 + C]) + static_cast<UINTN>(I) * BlockSize;
        Cache.Append(Block);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS NtfsFitCache(NTFS_VOLUME *Volume) {
  if (Volume->CacheMemory == nullptr || Volume->CacheClusterSize < Volume->CacheBlockSize) {
    return NtfsCarveCache(Volume);
  }
  return EFI_SUCCESS;
}

VOID NtfsFreeCache(NTFS_VOLUME *Volume) {
  if (Volume->CacheMemory == nullptr) {
    return;
  }
  for (const NTFS_CACHE_CLASS &Part : Volume->CacheClasses) {
    if (Part.Backed != 0) {
      NtfsFree(Volume, Volume->CacheSlots[Part.FirstSlot].Data);
    }
  }
  NtfsFree(Volume, Volume->CacheMemory);
  Volume->CacheMemory = nullptr;
  Volume->CacheSlots = nullptr;
  NtfsZeroMem(Volume->CacheClasses, sizeof(Volume->CacheClasses));
  NtfsZeroMem(&Volume->CacheBlocks, sizeof(Volume->CacheBlocks));
}
