// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The cluster cache. A block holds one cluster, or for clusters above
// 64 KiB one CacheBlockSize piece of it, aligned to its own size.
// CacheBlocks is the recency order of every block of
// both classes: least recently used at the head, most recently used at the
// tail. A block serves only requests of its own class, so each class keeps
// its own fixed number of blocks and its own least-recently-used victim.
// A block with FirstByte = EndByte = 0 is empty and matches nothing.

#include "DeviceRead.h"

// The bytes of Block from Address on, at most Length of them.
static VOID NtfsCachePiece(const NTFS_CACHE_BLOCK *Block, UINT64 Address, UINT32 Length, const UINT8 **Source,
                           UINT32 *Piece) {
  UINT64 Available = Block->EndByte - Address;
  *Source = Block->Data + (Address - Block->FirstByte);
  *Piece = Available < Length ? static_cast<UINT32>(Available) : Length;
}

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
    NtfsCachePiece(Block, Address, Length, Source, Piece);
    Blocks.MoveToTail(Block);
    return TRUE;
  }
  return FALSE;
}

// The least recently used block of Class, empty or not; nullptr when the
// class has no blocks.
static NTFS_CACHE_BLOCK *NtfsCacheVictim(NTFS_VOLUME *Volume, UINT32 Class) {
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    if (Block->Class == Class) {
      return Block;
    }
  }
  return nullptr;
}

// Volume, Address, Length, Class: as for NtfsCacheLookup. Source and Piece
// receive the bytes at Address (Piece at least 1 and at most Length),
// valid until the block is refilled. A miss fills the class's least
// recently used block with the whole aligned block holding Address, or
// with what of it lies before the device's end.
// Returns EFI_SUCCESS; the device's status when the fill fails (the victim
// is left empty); EFI_VOLUME_CORRUPTED for an Address past the device's
// end; EFI_INVALID_PARAMETER when Class has no blocks, the cache buffers
// are smaller than a block of the geometry in force, or the block ends past
// the 64-bit address space.
EFI_STATUS NtfsCacheGetBlock(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, UINT32 Class,
                             const UINT8 **Source, UINT32 *Piece) {
  if (NtfsCacheLookup(Volume, Class, Address, Length, Source, Piece)) {
    return EFI_SUCCESS;
  }
  UINT32 BlockSize = Volume->CacheBlockSize;
  NTFS_CACHE_BLOCK *Victim = NtfsCacheVictim(Volume, Class);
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
  // The read goes into the victim's own buffer: until it succeeds the
  // block holds nothing, so a failed fill cannot leave stale bytes behind
  // under the old block's address.
  Victim->FirstByte = 0;
  Victim->EndByte = 0;
  EFI_STATUS Status = NtfsReadDevice(Volume, Aligned, Fill, Victim->Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Victim->FirstByte = Aligned;
  Victim->EndByte = Aligned + Fill;
  NtfsCacheList(&Volume->CacheBlocks).MoveToTail(Victim);
  NtfsCachePiece(Victim, Address, Length, Source, Piece);
  return EFI_SUCCESS;
}

VOID NtfsEmptyCacheBlocks(NTFS_VOLUME *Volume) {
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    Block->FirstByte = 0;
    Block->EndByte = 0;
  }
}

// Volume: a volume with its geometry in force. Carves one new allocation
// into the cache for the current CacheBlockSize: MftCacheBytes / CacheBlockSize
// class-1 blocks, then IndexCacheBytes / CacheBlockSize class-2 blocks, all
// buffers first and all descriptors after them, appended to CacheBlocks in
// that order. Only once the new memory is had is an older cache given back,
// so a failure leaves the cache in force intact. Returns EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS NtfsCarveCache(NTFS_VOLUME *Volume) {
  UINT32 BlockSize = Volume->CacheBlockSize;
  UINT32 MftBlocks = Volume->MftCacheBytes / BlockSize;
  UINT32 Blocks = MftBlocks + Volume->IndexCacheBytes / BlockSize;
  UINTN Bytes = static_cast<UINTN>(Blocks) * (BlockSize + sizeof(NTFS_CACHE_BLOCK));
  VOID *Memory = nullptr;
  if (EFI_ERROR(gNtfsBootServices->AllocatePool(EfiBootServicesData, Bytes, &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Volume->CacheMemory != nullptr) {
    gNtfsBootServices->FreePool(Volume->CacheMemory);
  }
  Volume->CacheMemory = Memory;
  Volume->CacheClusterSize = BlockSize;
  NtfsZeroMem(&Volume->CacheBlocks, sizeof(Volume->CacheBlocks));

  UINT8 *Buffers = static_cast<UINT8 *>(Memory);
  NTFS_CACHE_BLOCK *Descriptors = reinterpret_cast<NTFS_CACHE_BLOCK *>(Buffers + static_cast<UINTN>(Blocks) * BlockSize);
  NtfsCacheList Cache(&Volume->CacheBlocks);
  for (UINT32 Index = 0; Index < Blocks; Index++) {
    NTFS_CACHE_BLOCK *Block = &Descriptors[Index];
    Block->FirstByte = 0;
    Block->EndByte = 0;
    Block->Data = Buffers + static_cast<UINTN>(Index) * BlockSize;
    Block->Class = Index < MftBlocks ? NTFS_CLASS_MFT : NTFS_CLASS_INDEX;
    Cache.Append(Block);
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
  if (Volume->CacheMemory != nullptr) {
    gNtfsBootServices->FreePool(Volume->CacheMemory);
    Volume->CacheMemory = nullptr;
    NtfsZeroMem(&Volume->CacheBlocks, sizeof(Volume->CacheBlocks));
  }
}
