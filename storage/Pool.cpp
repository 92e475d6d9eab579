// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The volume's private pool. Blocks of up to NTFS_POOL_MAX_SMALL bytes are
// runs of 128-byte chunks carved from 32 KiB pages; larger blocks come from
// AllocatePool. A page is one AllocatePool block: a map of one byte per
// chunk followed by the chunks. Map entry 0 marks a free chunk; the chunks
// of an allocated run of n read 1, 2, ..., n, so a run always starts at a 1
// and two touching runs never merge. Pages are never given back while a
// volume is in use, nor after Stop while a handle record lives in them: the
// handles callers still hold must stay readable and answer EFI_NO_MEDIA.
// Every block of driver memory comes from here (NtfsAllocate), so a block
// never given back keeps its page, which the firmware's pool accounting
// then shows.

#include "Storage.h"

#include <stdint.h>

namespace {

constexpr UINT32 NTFS_POOL_CHUNK_BYTES = NTFS_POOL_CHUNKS * NTFS_CHUNK_SIZE;
// A map entry is one byte, so the last entry of a run of 256 chunks would
// read 0 (free) and its chunk be handed out a second time: runs stop at 255.
constexpr UINT32 NTFS_POOL_MAX_RUN_CHUNKS = 255;
constexpr UINT32 NTFS_POOL_MAX_RUN_BYTES = NTFS_POOL_MAX_RUN_CHUNKS * NTFS_CHUNK_SIZE;

// Address comparisons between a caller's pointer and a page's bounds are
// done on integers: the pointer may lie in no page at all.
uintptr_t AddressOf(const VOID *Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }

// The map is searched a word at a time where its chunks are all taken. A
// page's map starts its AllocatePool block, so words at multiples of their
// size are aligned.
constexpr UINT32 NTFS_MAP_WORD_BYTES = sizeof(UINT64);
constexpr UINT64 NTFS_MAP_LOW_BITS = 0x0101010101010101ull;
constexpr UINT64 NTFS_MAP_HIGH_BITS = 0x8080808080808080ull;
static_assert(NTFS_POOL_CHUNKS % NTFS_MAP_WORD_BYTES == 0, "the map is whole words");

// Whether none of the NTFS_MAP_WORD_BYTES map entries from Entries on is 0
// (free).
bool MapWordTaken(const UINT8 *Entries) {
  UINT64 Word;
  __builtin_memcpy(&Word, Entries, sizeof(Word));
  return ((Word - NTFS_MAP_LOW_BITS) & ~Word & NTFS_MAP_HIGH_BITS) == 0;
}

// Page: a pool page; Chunks: the run length wanted (1 to 255). Returns the
// index of the lowest-addressed run of Chunks free chunks, or -1 when the
// page has none.
INT32 FindFreeRun(const NTFS_POOL_PAGE *Page, UINT32 Chunks) {
  if (Page->FreeChunks < Chunks) {
    return -1;
  }
  UINT32 RunLength = 0;
  UINT32 RunStart = 0;
  for (UINT32 Index = Page->FirstFree; Index < NTFS_POOL_CHUNKS; Index++) {
    if (RunLength == 0 && Index % NTFS_MAP_WORD_BYTES == 0 && MapWordTaken(Page->Map + Index)) {
      Index += NTFS_MAP_WORD_BYTES - 1;
      continue;
    }
    if (Page->Map[Index] != 0) {
      RunLength = 0;
      continue;
    }
    if (RunLength == 0) {
      RunStart = Index;
    }
    if (++RunLength == Chunks) {
      return static_cast<INT32>(RunStart);
    }
  }
  return -1;
}

// Volume: the pool's owner. Obtains a page and its descriptor from
// AllocatePool, clears the map and appends the page at the tail of
// PoolPages. Returns EFI_SUCCESS or AllocatePool's status; on failure
// nothing is kept and PoolPages is unchanged.
EFI_STATUS AddPoolPage(NTFS_VOLUME *Volume, NTFS_POOL_PAGE **NewPage) {
  VOID *Block = nullptr;
  EFI_STATUS Status = gNtfsBootServices->AllocatePool(EfiBootServicesData, NTFS_POOL_PAGE_BYTES, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Descriptor = nullptr;
  Status = gNtfsBootServices->AllocatePool(EfiBootServicesData, sizeof(NTFS_POOL_PAGE), &Descriptor);
  if (EFI_ERROR(Status)) {
    gNtfsBootServices->FreePool(Block);
    return Status;
  }
  NTFS_POOL_PAGE *Page = static_cast<NTFS_POOL_PAGE *>(Descriptor);
  Page->Map = static_cast<UINT8 *>(Block);
  Page->ChunkCount = NTFS_POOL_CHUNKS;
  Page->FreeChunks = NTFS_POOL_CHUNKS;
  Page->FirstFree = 0;
  Page->ChunkBase = Page->Map + NTFS_POOL_MAP_BYTES;
  Page->ChunkEnd = Page->ChunkBase + NTFS_POOL_CHUNK_BYTES;
  NtfsZeroMem(Page->Map, NTFS_POOL_MAP_BYTES);
  NtfsPageList(&Volume->PoolPages).Append(Page);
  *NewPage = Page;
  return EFI_SUCCESS;
}

// Marks chunks Start to Start + Chunks - 1 of Page as one run and returns
// its first byte.
VOID *TakeRun(NTFS_POOL_PAGE *Page, UINT32 Start, UINT32 Chunks) {
  for (UINT32 I = 0; I < Chunks; I++) {
    Page->Map[Start + I] = static_cast<UINT8>(I + 1);
  }
  Page->FreeChunks -= Chunks;
  if (Start == Page->FirstFree) {
    Page->FirstFree = Start + Chunks;
  }
  return Page->ChunkBase + static_cast<UINTN>(Start) * NTFS_CHUNK_SIZE;
}

}  // namespace

// Volume: the pool's owner; Size: bytes wanted, 1 to 32640; Buffer:
// receives the block; Zero: clear the whole run. Serves the request from
// the newest page that has a fitting run, or from a new page. Returns
// EFI_SUCCESS, EFI_INVALID_PARAMETER for a size no page can hold (Buffer
// untouched), or AllocatePool's status when a needed page cannot be had.
EFI_STATUS NtfsAllocateChunks(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero) {
  if (Size == 0 || Size > NTFS_POOL_MAX_RUN_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Chunks = (Size + NTFS_CHUNK_SIZE - 1) / NTFS_CHUNK_SIZE;
  NtfsPageList Pages(&Volume->PoolPages);
  NTFS_POOL_PAGE *Page = Pages.Last();
  INT32 Start = -1;
  for (; Page != nullptr; Page = NtfsPageList::Prev(Page)) {
    Start = FindFreeRun(Page, Chunks);
    if (Start >= 0) {
      break;
    }
  }
  if (Page == nullptr) {
    EFI_STATUS Status = AddPoolPage(Volume, &Page);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Start = 0;
  }
  VOID *Block = TakeRun(Page, static_cast<UINT32>(Start), Chunks);
  if (Zero) {
    NtfsZeroMem(Block, static_cast<UINTN>(Chunks) * NTFS_CHUNK_SIZE);
  }
  *Buffer = Block;
  return EFI_SUCCESS;
}

// Volume: the pool's owner; Size: bytes wanted, at least 1; Buffer:
// receives the block; Zero: clear the Size bytes. Blocks above
// NTFS_POOL_MAX_SMALL come from AllocatePool, the rest from the pool.
// Returns EFI_SUCCESS or the failing allocation's status.
EFI_STATUS NtfsAllocate(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer, BOOLEAN Zero) {
  if (Size <= NTFS_POOL_MAX_SMALL) {
    return NtfsAllocateChunks(Volume, Size, Buffer, Zero);
  }
  EFI_STATUS Status = gNtfsBootServices->AllocatePool(EfiBootServicesData, Size, Buffer);
  if (!EFI_ERROR(Status) && Zero) {
    NtfsZeroMem(*Buffer, Size);
  }
  return Status;
}

namespace {

// Whether Address lies among Page's chunks.
bool PageHolds(const NTFS_POOL_PAGE *Page, uintptr_t Address) {
  return Address >= AddressOf(Page->ChunkBase) && Address < AddressOf(Page->ChunkEnd);
}

// Clears the map entries of the run whose first chunk is Index; stops at the
// first entry that does not continue the count or at the map's end.
void ReleaseRun(NTFS_POOL_PAGE *Page, UINT32 Index) {
  if (Index < Page->FirstFree) {
    Page->FirstFree = Index;
  }
  UINT32 Expected = 1;
  while (Index < NTFS_POOL_CHUNKS && Page->Map[Index] == Expected) {
    Page->Map[Index] = 0;
    Page->FreeChunks++;
    Index++;
    Expected++;
  }
}

}  // namespace

// Volume: the owner of the block; Buffer: a block NtfsAllocate or
// NtfsAllocateChunks handed out on that volume. A pointer into a page frees
// the run it starts; one that starts no run (the inside of a run, a free
// chunk, a second release) changes nothing. Returns EFI_SUCCESS for a pool
// address, else FreePool's status. The page of the last free is looked at
// first (blocks made together are given back together), then the pages from
// the newest, where the short-lived blocks of a call lie.
EFI_STATUS NtfsFree(NTFS_VOLUME *Volume, VOID *Buffer) {
  uintptr_t Address = AddressOf(Buffer);
  NTFS_POOL_PAGE *Page = Volume->LastFreedPage;
  if (Page == nullptr || !PageHolds(Page, Address)) {
    for (Page = NtfsPageList(&Volume->PoolPages).Last(); Page != nullptr; Page = NtfsPageList::Prev(Page)) {
      if (PageHolds(Page, Address)) {
        break;
      }
    }
  }
  if (Page == nullptr) {
    return gNtfsBootServices->FreePool(Buffer);
  }
  UINT32 Index = static_cast<UINT32>((Address - AddressOf(Page->ChunkBase)) / NTFS_CHUNK_SIZE);
  if (Page->Map[Index] == 1) {
    ReleaseRun(Page, Index);
  }
  Volume->LastFreedPage = Page;
  return EFI_SUCCESS;
}

namespace {

// Whether a run of Page is still handed out.
bool PageInUse(const NTFS_POOL_PAGE *Page) {
  for (UINT32 Index = 0; Index < NTFS_POOL_CHUNKS; Index++) {
    if (Page->Map[Index] != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Volume: a volume being given back, never installed or stopped with no
// handle record left, so no block of its pool should be in use. Gives every
// page and descriptor back and leaves PoolPages empty. A page that still
// holds a block is unlinked but not given back: whatever points into it
// stays readable, and the firmware's pool shows the block as not returned.
VOID NtfsReleasePoolPages(NTFS_VOLUME *Volume) {
  NtfsPageList Pages(&Volume->PoolPages);
  Volume->LastFreedPage = nullptr;
  for (NTFS_POOL_PAGE *Page : Pages) {
    Pages.Unlink(Page);
    if (PageInUse(Page)) {
      continue;
    }
    gNtfsBootServices->FreePool(Page->Map);
    gNtfsBootServices->FreePool(Page);
  }
}
