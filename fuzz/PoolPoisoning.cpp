// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The private pool carves its 128-byte chunks out of 32 KiB pages that are
// single firmware blocks, so AddressSanitizer sees a freed node, entry or
// handle as live memory. The fuzzer links the pool's entry points wrapped
// (ld --wrap): around every allocation and release, the chunks that the
// page maps call free are poisoned, so a use after free inside the pool is
// reported like any other. The pool's own code runs with the chunks
// unpoisoned, as it may zero a run it has just taken.

#include <sanitizer/asan_interface.h>

#include "storage/Storage.h"

namespace {

// Poisons (or, with PoisonFree false, unpoisons) the free chunks of every
// page, one call per stretch of chunks in the same state.
void SetChunkPoison(NTFS_VOLUME *Volume, bool PoisonFree) {
  for (NTFS_POOL_PAGE *Page : NtfsPageList(&Volume->PoolPages)) {
    const UINT8 *Map = Page->Map;
    UINT8 *Base = Page->ChunkBase;
    UINT32 Count = Page->ChunkCount;
    if (!PoisonFree) {
      ASAN_UNPOISON_MEMORY_REGION(Base, static_cast<size_t>(Count) * NTFS_CHUNK_SIZE);
      continue;
    }
    for (UINT32 Start = 0; Start < Count;) {
      bool Free = Map[Start] == 0;
      UINT32 End = Start + 1;
      while (End < Count && (Map[End] == 0) == Free) {
        End++;
      }
      UINT8 *First = Base + static_cast<size_t>(Start) * NTFS_CHUNK_SIZE;
      size_t Bytes = static_cast<size_t>(End - Start) * NTFS_CHUNK_SIZE;
      if (Free) {
        ASAN_POISON_MEMORY_REGION(First, Bytes);
      } else {
        ASAN_UNPOISON_MEMORY_REGION(First, Bytes);
      }
      Start = End;
    }
  }
}

// Runs Call with every chunk of the volume's pool accessible, then poisons
// the free ones again.
template <typename Fn> auto Unpoisoned(NTFS_VOLUME *Volume, Fn Call) {
  SetChunkPoison(Volume, false);
  auto Result = Call();
  SetChunkPoison(Volume, true);
  return Result;
}

}  // namespace

// The mangled names of NtfsAllocate, NtfsAllocateChunks, NtfsFree and
// NtfsReleasePoolPages as storage/Storage.h declares them.
extern "C" {
EFI_STATUS __real__Z12NtfsAllocateP11NTFS_VOLUMEjPPvh(NTFS_VOLUME *, UINT32, VOID **, BOOLEAN);
EFI_STATUS __real__Z18NtfsAllocateChunksP11NTFS_VOLUMEjPPvh(NTFS_VOLUME *, UINT32, VOID **, BOOLEAN);
EFI_STATUS __real__Z8NtfsFreeP11NTFS_VOLUMEPv(NTFS_VOLUME *, VOID *);
VOID __real__Z20NtfsReleasePoolPagesP11NTFS_VOLUME(NTFS_VOLUME *);

EFI_STATUS __wrap__Z12NtfsAllocateP11NTFS_VOLUMEjPPvh(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer,
                                                      BOOLEAN Zero) {
  return Unpoisoned(Volume, [&] { return __real__Z12NtfsAllocateP11NTFS_VOLUMEjPPvh(Volume, Size, Buffer, Zero); });
}

EFI_STATUS __wrap__Z18NtfsAllocateChunksP11NTFS_VOLUMEjPPvh(NTFS_VOLUME *Volume, UINT32 Size, VOID **Buffer,
                                                            BOOLEAN Zero) {
  return Unpoisoned(Volume,
                    [&] { return __real__Z18NtfsAllocateChunksP11NTFS_VOLUMEjPPvh(Volume, Size, Buffer, Zero); });
}

EFI_STATUS __wrap__Z8NtfsFreeP11NTFS_VOLUMEPv(NTFS_VOLUME *Volume, VOID *Buffer) {
  return Unpoisoned(Volume, [&] { return __real__Z8NtfsFreeP11NTFS_VOLUMEPv(Volume, Buffer); });
}

// The pages go back to the firmware whole.
VOID __wrap__Z20NtfsReleasePoolPagesP11NTFS_VOLUME(NTFS_VOLUME *Volume) {
  SetChunkPoison(Volume, false);
  __real__Z20NtfsReleasePoolPagesP11NTFS_VOLUME(Volume);
}
}
