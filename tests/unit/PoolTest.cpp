// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <vector>

#include "DriverTest.h"

namespace {

// A run's map entries count its chunks from 1 and the last entry holds the length, so a byte-sized
// entry limits a run to 255 chunks, one less than a page has.
constexpr UINT32 kLongestRun = NTFS_POOL_CHUNKS - 1;

// Runs the pool on a zeroed NTFS_VOLUME with no disk or mount behind it, so each test starts
// without pages. The driver is loaded first, and the pages go back before the base class tears
// down.
class PoolTest : public DriverTest {
protected:
  void SetUp() override { ASSERT_EQ(LoadDriver(), EFI_SUCCESS); }
  void TearDown() override {
    // The tests leave runs taken on purpose: the pages go back whole.
    for (NTFS_POOL_PAGE *P : NtfsPageList(&Volume.PoolPages)) {
      // An entry of 0 means a free chunk, so clearing the map ends every run on the page at once.
      NtfsZeroMem(P->Map, NTFS_POOL_MAP_BYTES);
    }
    NtfsReleasePoolPages(&Volume);
    DriverTest::TearDown();
  }

  UINT64 PageCount() { return NtfsPageList(&Volume.PoolPages).Count(); }
  // Pages are counted from the oldest, as a new one joins the end of the list. Index must be below
  // PageCount(), since the walk does not check for the end.
  NTFS_POOL_PAGE *Page(UINT64 Index) {
    NTFS_POOL_PAGE *P = NtfsPageList(&Volume.PoolPages).First();
    while (Index-- > 0) {
      P = NtfsPageList::Next(P);
    }
    return P;
  }
  UINT8 *Chunk(NTFS_POOL_PAGE *P, UINT32 Index) { return P->ChunkBase + Index * NTFS_CHUNK_SIZE; }
  std::vector<UINT8> MapOf(NTFS_POOL_PAGE *P, UINT32 From, UINT32 Count) {
    return std::vector<UINT8>(P->Map + From, P->Map + From + Count);
  }
  // A failed allocation is recorded but does not stop the test; the result is then null.
  VOID *Chunks(UINT32 Size, BOOLEAN Zero = FALSE) {
    VOID *Block = nullptr;
    EXPECT_EQ(NtfsAllocateChunks(&Volume, Size, &Block, Zero), EFI_SUCCESS);
    return Block;
  }
  bool IsFirmwareBlock(const VOID *Address) {
    for (const auto &Block : Fw.LiveBlocks()) {
      if (Block.Address == Address) {
        return true;
      }
    }
    return false;
  }

  NTFS_VOLUME Volume{};
};

TEST_F(PoolTest, SmallRequestsAreCarvedFromAPageLargeOnesGoToTheFirmware) {
  VOID *First = nullptr;
  ASSERT_EQ(NtfsAllocate(&Volume, 1, &First, FALSE), EFI_SUCCESS);
  ASSERT_EQ(PageCount(), 1u);
  NTFS_POOL_PAGE *P = Page(0);
  EXPECT_EQ(+P->ChunkCount, NTFS_POOL_CHUNKS);
  EXPECT_EQ(+P->ChunkBase, P->Map + NTFS_POOL_MAP_BYTES);
  EXPECT_EQ(+P->ChunkEnd, P->ChunkBase + NTFS_POOL_CHUNKS * NTFS_CHUNK_SIZE);
  EXPECT_EQ(First, Chunk(P, 0));

  VOID *TwoChunks = nullptr;
  ASSERT_EQ(NtfsAllocate(&Volume, 129, &TwoChunks, FALSE), EFI_SUCCESS);
  EXPECT_EQ(TwoChunks, Chunk(P, 1));
  VOID *EightChunks = nullptr;
  ASSERT_EQ(NtfsAllocate(&Volume, NTFS_POOL_MAX_SMALL, &EightChunks, FALSE), EFI_SUCCESS);
  EXPECT_EQ(EightChunks, Chunk(P, 3));
  // The three runs take 1 + 2 + 8 = 11 chunks. Numbering starts again at 1 with each run, which is
  // how neighbouring runs are told apart, and the twelfth entry is still free.
  EXPECT_EQ(MapOf(P, 0, 12), (std::vector<UINT8>{1, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0}));

  VOID *Large = nullptr;
  ASSERT_EQ(NtfsAllocate(&Volume, NTFS_POOL_MAX_SMALL + 1, &Large, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(IsFirmwareBlock(Large));
  EXPECT_EQ(std::vector<UINT8>(NTFS_POOL_MAX_SMALL + 1, 0),
            std::vector<UINT8>(static_cast<UINT8 *>(Large), static_cast<UINT8 *>(Large) + NTFS_POOL_MAX_SMALL + 1));
  EXPECT_EQ(PageCount(), 1u);
  EXPECT_EQ(NtfsFree(&Volume, Large), EFI_SUCCESS);
  EXPECT_FALSE(IsFirmwareBlock(Large));
}

TEST_F(PoolTest, ZeroClearsTheWholeRun) {
  UINT8 *Block = static_cast<UINT8 *>(Chunks(2 * NTFS_CHUNK_SIZE));
  for (UINT32 I = 0; I < 2 * NTFS_CHUNK_SIZE; I++) {
    Block[I] = 0xA5;
  }
  NtfsFree(&Volume, Block);
  // The search takes the first run that fits, so the freed block comes back. The request is for
  // one chunk and a byte, yet both chunks must be cleared to their end, or the 0xA5 fill would
  // show.
  ASSERT_EQ(Chunks(NTFS_CHUNK_SIZE + 1, TRUE), Block);
  EXPECT_EQ(std::vector<UINT8>(Block, Block + 2 * NTFS_CHUNK_SIZE), std::vector<UINT8>(2 * NTFS_CHUNK_SIZE, 0));
}

TEST_F(PoolTest, NewestPageIsSearchedFirst) {
  VOID *Longest = Chunks(kLongestRun * NTFS_CHUNK_SIZE);
  EXPECT_EQ(+Page(0)->Map[kLongestRun - 1], kLongestRun);
  // The longest run leaves just chunk 255 free. This request takes it and fills the page, so the
  // next one has to create a second page.
  EXPECT_EQ(Chunks(1), Chunk(Page(0), kLongestRun));
  VOID *Second = Chunks(1);
  ASSERT_EQ(PageCount(), 2u);
  EXPECT_EQ(Second, Chunk(Page(1), 0));

  NtfsFree(&Volume, Longest);
  EXPECT_EQ(MapOf(Page(0), 0, kLongestRun), std::vector<UINT8>(kLongestRun, 0));
  // The first page has 255 free chunks again, but the newer page still has room and is used before
  // it.
  EXPECT_EQ(Chunks(1), Chunk(Page(1), 1));
}

TEST_F(PoolTest, ScatteredFreeChunksDoNotServeALongerRun) {
  std::vector<VOID *> Singles;
  for (UINT32 I = 0; I < NTFS_POOL_CHUNKS; I++) {
    Singles.push_back(Chunks(1));
  }
  ASSERT_EQ(PageCount(), 1u);
  // Frees every second chunk: half the page is free, but no two free chunks are neighbours, so a
  // run of two needs a new page.
  for (UINT32 I = 0; I < NTFS_POOL_CHUNKS; I += 2) {
    NtfsFree(&Volume, Singles[I]);
  }
  VOID *Pair = Chunks(NTFS_CHUNK_SIZE + 1);
  ASSERT_EQ(PageCount(), 2u);
  EXPECT_EQ(Pair, Chunk(Page(1), 0));
}

TEST_F(PoolTest, ReleaseClearsExactlyTheRunItStarts) {
  UINT8 *Head = static_cast<UINT8 *>(Chunks(3 * NTFS_CHUNK_SIZE));
  VOID *Tail = Chunks(2 * NTFS_CHUNK_SIZE);
  NTFS_POOL_PAGE *P = Page(0);
  ASSERT_EQ(MapOf(P, 0, 6), (std::vector<UINT8>{1, 2, 3, 1, 2, 0}));

  // Neither the inside of a run nor a free chunk names a run.
  EXPECT_EQ(NtfsFree(&Volume, Chunk(P, 1)), EFI_SUCCESS);
  EXPECT_EQ(NtfsFree(&Volume, Chunk(P, 5)), EFI_SUCCESS);
  EXPECT_EQ(MapOf(P, 0, 6), (std::vector<UINT8>{1, 2, 3, 1, 2, 0}));

  EXPECT_EQ(NtfsFree(&Volume, Head + 17), EFI_SUCCESS);  // any byte of the first chunk
  // The release follows the entries 1, 2, 3 as long as they count up and stops at the next 1,
  // where Tail's run begins.
  EXPECT_EQ(MapOf(P, 0, 6), (std::vector<UINT8>{0, 0, 0, 1, 2, 0}));
  EXPECT_EQ(NtfsFree(&Volume, Head), EFI_SUCCESS);  // a second release
  EXPECT_EQ(MapOf(P, 0, 6), (std::vector<UINT8>{0, 0, 0, 1, 2, 0}));
  EXPECT_EQ(NtfsFree(&Volume, Tail), EFI_SUCCESS);
  EXPECT_EQ(MapOf(P, 0, 6), std::vector<UINT8>(6, 0));
}

TEST_F(PoolTest, ReleaseOfTheLastRunStopsAtTheMapsEnd) {
  UINT8 *Front = static_cast<UINT8 *>(Chunks((NTFS_POOL_CHUNKS - 3) * NTFS_CHUNK_SIZE));
  VOID *Last = Chunks(3 * NTFS_CHUNK_SIZE);
  NTFS_POOL_PAGE *P = Page(0);
  ASSERT_EQ(Last, Chunk(P, NTFS_POOL_CHUNKS - 3));
  // The map is followed directly by chunk 0: a release running past entry
  // 255 would clear the front block's first byte.
  Front[0] = 4;
  EXPECT_EQ(NtfsFree(&Volume, Last), EFI_SUCCESS);
  // These are entries 252 to 255. The first still holds 253, the end of the front run, and the
  // three of the released run are 0.
  EXPECT_EQ(MapOf(P, NTFS_POOL_CHUNKS - 4, 4), (std::vector<UINT8>{NTFS_POOL_CHUNKS - 3, 0, 0, 0}));
  // 4 is the number that would follow 1, 2, 3, so a release that looked beyond the map would take
  // this byte for a fourth chunk and clear it.
  EXPECT_EQ(+Front[0], 4);
  EXPECT_EQ(+P->Map[0], 1);
}

TEST_F(PoolTest, FailedPageCreationLeavesNothingBehind) {
  for (UINT64 Failing : {1u, 2u}) {  // the page, then its descriptor
    SCOPED_TRACE(Failing);
    Fw.FailAllocation(Failing);
    // A pointer no allocation returns, so the check below can tell an output left untouched from
    // one set to null.
    VOID *Block = reinterpret_cast<VOID *>(0x1);
    EXPECT_EQ(NtfsAllocateChunks(&Volume, 1, &Block, FALSE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Block, reinterpret_cast<VOID *>(0x1));
    EXPECT_EQ(PageCount(), 0u);
    // When the second allocation fails, the page obtained by the first must have gone back to the
    // firmware.
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
  Fw.FailAllocation(1);
  VOID *Large = nullptr;
  EXPECT_EQ(NtfsAllocate(&Volume, NTFS_POOL_MAX_SMALL + 1, &Large, TRUE), EFI_OUT_OF_RESOURCES);
}

// A whole page of 256 chunks would need a map entry of 256, which a byte
// cannot hold: the run would end in a "free" chunk.
TEST_F(PoolTest, SizesNoRunCanHoldAreRefused) {
  // One byte more than 255 chunks rounds up to 256, the same count as the last size.
  for (UINT32 Size : {0u, kLongestRun * NTFS_CHUNK_SIZE + 1, NTFS_POOL_CHUNKS * NTFS_CHUNK_SIZE}) {
    SCOPED_TRACE(Size);
    VOID *Block = nullptr;
    EXPECT_EQ(NtfsAllocateChunks(&Volume, Size, &Block, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Block, nullptr);
  }
  // The size is refused before a page is made for it.
  EXPECT_EQ(PageCount(), 0u);
}

}  // namespace
