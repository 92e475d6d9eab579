// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The cluster cache and volume reads, on a hand-made volume over a memory
// disk whose every byte is a function of its address.

#include <algorithm>
#include <memory>
#include <vector>

#include "DriverTest.h"
#include "NtfsFixture.h"

using namespace ntfsfix;

namespace {

constexpr UINT32 Cluster = 4096;
constexpr UINT64 DiskBytes = 64 * Cluster;

UINT8 PatternByte(UINT64 Address) { return static_cast<UINT8>((Address * 131) ^ (Address >> 12) ^ (Address >> 33)); }

std::vector<UINT8> PatternBytes(UINT64 Address, size_t Length) {
  std::vector<UINT8> Bytes(Length);
  for (size_t I = 0; I < Length; I++) {
    Bytes[I] = PatternByte(Address + I);
  }
  return Bytes;
}

class ClusterCacheTest : public DriverTest {
protected:
  void SetUp() override {
    Disk = Fw.AddMemoryDisk(PatternBytes(0, DiskBytes));
    Volume = std::make_unique<BareVolume>(Fw, Disk, 512, 8);
  }

  // Reads Length bytes at byte Address with Class and checks them against the pattern.
  EFI_STATUS Read(UINT64 Address, UINT32 Length, UINT32 Class) {
    std::vector<UINT8> Buffer(Length, 0xEE);
    EFI_STATUS Status = NtfsReadVolume(Volume->Get(), Buffer.data(), Address / 512, Address % 512, Length, Class);
    if (!EFI_ERROR(Status)) {
      EXPECT_EQ(Buffer, PatternBytes(Address, Length)) << "bytes at " << Address;
    }
    return Status;
  }

  // The device reads since the last call, as byte offsets.
  std::vector<UINT64> DeviceReads() {
    std::vector<UINT64> Offsets;
    for (const sim::ReadRecord &Record : Disk->ReadLog()) {
      Offsets.push_back(Record.Offset);
    }
    Disk->ClearReadLog();
    return Offsets;
  }

  // The cluster each block holds, in recency order (least recent first); ~0 for an empty block.
  std::vector<UINT64> Held(UINT32 Class) {
    std::vector<UINT64> Clusters;
    for (NTFS_CACHE_BLOCK *Block : Volume->Blocks()) {
      if (Block->Class == Class) {
        UINT64 First = Block->FirstByte;
        UINT64 End = Block->EndByte;
        Clusters.push_back(End == 0 ? ~0ull : First / Cluster);
        if (End != 0) {
          EXPECT_EQ(End - First, Cluster);
          EXPECT_EQ(std::vector<UINT8>(Block->Data, Block->Data + Cluster), PatternBytes(First, Cluster));
        }
      }
    }
    return Clusters;
  }

  sim::Disk *Disk = nullptr;
  std::unique_ptr<BareVolume> Volume;
};

constexpr UINT64 Empty = ~0ull;

TEST_F(ClusterCacheTest, ReadAcrossAClusterBoundaryTakesTwoBlocks) {
  ASSERT_EQ(Read(5 * Cluster - 512, 1024, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{4 * Cluster, 5 * Cluster}));
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{4, 5}));

  // A range of several clusters: first piece to its cluster's end, whole
  // middle clusters, last piece up to the end of the range.
  ASSERT_EQ(Read(10 * Cluster + 100, 2 * Cluster + 200, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{10 * Cluster, 11 * Cluster, 12 * Cluster}));
}

TEST_F(ClusterCacheTest, HitsNeedNoDeviceReadAndBecomeMostRecent) {
  ASSERT_EQ(Read(3 * Cluster, Cluster, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(7 * Cluster, Cluster, NTFS_CLASS_MFT), EFI_SUCCESS);
  DeviceReads();

  ASSERT_EQ(Read(3 * Cluster + 1000, 24, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_TRUE(DeviceReads().empty());
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{7, 3}));
  EXPECT_EQ(Read(3 * Cluster, 0, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(Read(9 * Cluster, 0, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_TRUE(DeviceReads().empty()) << "a read of length 0 touches nothing";
}

TEST_F(ClusterCacheTest, EachClassReplacesItsOwnLeastRecentBlock) {
  // Two blocks per class. Class-2 traffic in between never takes a class-1 block.
  ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(2 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  for (UINT64 C = 20; C < 25; C++) {
    ASSERT_EQ(Read(C * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  }
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{23, 24}));
  ASSERT_EQ(Read(3 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{2, 3})) << "cluster 1 was the least recent";

  // A hit on cluster 2 makes cluster 3 the victim instead.
  ASSERT_EQ(Read(2 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(4 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{2, 4}));
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{23, 24}));
}

TEST_F(ClusterCacheTest, SameClusterIsHeldOncePerClass) {
  ASSERT_EQ(Read(6 * Cluster, 16, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(6 * Cluster, 16, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{6 * Cluster, 6 * Cluster}));
  ASSERT_EQ(Read(6 * Cluster + 64, 16, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(6 * Cluster + 64, 16, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_TRUE(DeviceReads().empty());
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{Empty, 6}));
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{Empty, 6}));
}

TEST_F(ClusterCacheTest, AddressesAbove4GiBAlignWithoutLosingHighBits) {
  constexpr UINT64 High = (5ull << 32) + 7 * Cluster;
  Disk->SetPattern(High - 4 * Cluster, 8 * Cluster, [](UINT64 Offset, UINT8 *Out, UINTN Size) {
    std::vector<UINT8> Bytes = PatternBytes(Offset, Size);
    std::copy(Bytes.begin(), Bytes.end(), Out);
  });
  ASSERT_EQ(Read(High + 2048, 16, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{High}));
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{Empty, High / Cluster}));
}

TEST_F(ClusterCacheTest, DirectReadsBypassTheCacheAndFailuresLeaveItUntouched) {
  ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(2 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  DeviceReads();

  ASSERT_EQ(Read(9 * Cluster + 300, 3 * Cluster, NTFS_CLASS_DIRECT), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{9 * Cluster + 300}));
  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_DIRECT), EFI_DEVICE_ERROR);
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{Empty, 1}));
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{Empty, 2}));
  EXPECT_EQ(+Volume->Get()->Status, EFI_SUCCESS);
}

TEST_F(ClusterCacheTest, FailedFillLeavesTheVictimEmpty) {
  ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  ASSERT_EQ(Read(2 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(3 * Cluster, 8, NTFS_CLASS_MFT), EFI_DEVICE_ERROR);
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{Empty, 2})) << "cluster 1's block was overwritten";
  DeviceReads();
  ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{1 * Cluster}));
}

// A miss within a stream's extent reads the blocks after it in the same
// request, no further than the extent, the device, the blocks already held
// or half of the class's blocks; a failed run leaves none of its blocks
// filled with what the device did not return.
TEST_F(ClusterCacheTest, MissesWithinAnExtentReadRuns) {
  Volume = std::make_unique<BareVolume>(Fw, Disk, 512, 8, 4, 8);
  auto ReadReach = [&](UINT64 Address, UINT32 Length, UINT32 Class, UINT64 Reach) {
    std::vector<UINT8> Buffer(Length, 0xEE);
    EFI_STATUS Status =
        NtfsReadVolume(Volume->Get(), Buffer.data(), Address / 512, Address % 512, Length, Class, Reach);
    if (!EFI_ERROR(Status)) {
      EXPECT_EQ(Buffer, PatternBytes(Address, Length));
    }
    return Status;
  };
  using Log = std::vector<std::pair<UINT64, UINT64>>;  // first cluster, clusters
  auto Requests = [&]() {
    Log Clusters;
    for (const sim::ReadRecord &Record : Disk->ReadLog()) {
      Clusters.push_back({Record.Offset / Cluster, Record.Size / Cluster});
    }
    Disk->ClearReadLog();
    return Clusters;
  };

  // Index: 8 blocks, runs of at most 4. A walk through an extent of 12
  // clusters from 20: the first miss reads 2 blocks, each later one twice
  // the blocks held before it, at most half the class and as many as lie
  // side by side among its older half (2 at cluster 26), never past the
  // extent.
  for (UINT64 C = 20; C < 32; C++) {
    ASSERT_EQ(ReadReach(C * Cluster + 100, 8, NTFS_CLASS_INDEX, (32 - C) * Cluster - 100), EFI_SUCCESS);
  }
  EXPECT_EQ(Requests(), (Log{{20, 2}, {22, 4}, {26, 2}, {28, 4}}));
  // A miss with nothing held before it reads 2 blocks, wherever it lands.
  ASSERT_EQ(ReadReach(45 * Cluster, Cluster, NTFS_CLASS_INDEX, 10 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{45, 2}}));
  // A block already held ends the run before it.
  ASSERT_EQ(ReadReach(44 * Cluster, Cluster, NTFS_CLASS_INDEX, 3 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{44, 1}}));
  // Without a reach, one block as before.
  ASSERT_EQ(ReadReach(40 * Cluster, Cluster, NTFS_CLASS_MFT, 0), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{40, 1}}));
  // The device's end bounds it too: the disk holds 64 clusters.
  ASSERT_EQ(ReadReach(61 * Cluster, Cluster, NTFS_CLASS_MFT, 10 * Cluster), EFI_SUCCESS);
  ASSERT_EQ(ReadReach(63 * Cluster, Cluster, NTFS_CLASS_MFT, 10 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{61, 2}, {63, 1}}));

  // MFT: 4 blocks, runs of 2, only over blocks of the older half.
  ASSERT_EQ(ReadReach(10 * Cluster, Cluster, NTFS_CLASS_MFT, 8 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{10, 2}}));
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{62, 63, 10, 11}));
  // With 63 used again the two least recent (62, 10) do not lie side by
  // side: one block is read.
  ASSERT_EQ(ReadReach(63 * Cluster, Cluster, NTFS_CLASS_MFT, Cluster), EFI_SUCCESS);
  ASSERT_EQ(ReadReach(30 * Cluster, Cluster, NTFS_CLASS_MFT, 8 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{30, 1}}));
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>{10, 11, 63, 30}));
  ASSERT_EQ(ReadReach(63 * Cluster, Cluster, NTFS_CLASS_MFT, Cluster), EFI_SUCCESS);
  ASSERT_EQ(ReadReach(30 * Cluster, Cluster, NTFS_CLASS_MFT, Cluster), EFI_SUCCESS);

  // A bad block read ahead fails the run; the block wanted is read alone
  // and the other is not held.
  Disk->FailReadsAt(51 * Cluster, Cluster, EFI_DEVICE_ERROR);
  ASSERT_EQ(ReadReach(50 * Cluster, Cluster, NTFS_CLASS_MFT, 4 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{50, 2}, {50, 1}}));
  std::vector<UINT64> After = Held(NTFS_CLASS_MFT);
  EXPECT_EQ(After.back(), 50u);
  EXPECT_EQ(std::count(After.begin(), After.end(), 51), 0);
  // When the block wanted fails as well, every block the run took is empty.
  Volume = std::make_unique<BareVolume>(Fw, Disk, 512, 8, 4, 8);
  Disk->ClearFaults();
  Requests();
  Disk->FailReadsAt(20 * Cluster, Cluster, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadReach(20 * Cluster, Cluster, NTFS_CLASS_MFT, 4 * Cluster), EFI_DEVICE_ERROR);
  EXPECT_EQ(Requests(), (Log{{20, 2}, {20, 1}}));
  EXPECT_EQ(Held(NTFS_CLASS_MFT), (std::vector<UINT64>(4, Empty)));
  Disk->ClearFaults();
  ASSERT_EQ(ReadReach(20 * Cluster, Cluster, NTFS_CLASS_MFT, 4 * Cluster), EFI_SUCCESS);
  EXPECT_EQ(Requests(), (Log{{20, 2}}));
}

TEST_F(ClusterCacheTest, FailureInALaterPieceKeepsTheEarlierOnes) {
  std::vector<UINT8> Buffer(2 * Cluster, 0xEE);
  Disk->FailReadsAt(8 * Cluster, Cluster, EFI_DEVICE_ERROR);
  EXPECT_EQ(NtfsReadVolume(Volume->Get(), Buffer.data(), 7 * 8, 0, 2 * Cluster, NTFS_CLASS_MFT), EFI_DEVICE_ERROR);
  EXPECT_EQ(std::vector<UINT8>(Buffer.begin(), Buffer.begin() + Cluster), PatternBytes(7 * Cluster, Cluster));
}

// A medium that is gone or replaced is only marked by the read, for cache
// fills and direct reads alike (nothing a caller holds is freed under it);
// the operation's exit invalidates the volume and answers the loss. Other
// device errors mark nothing.
TEST_F(ClusterCacheTest, LostMediumIsMarkedAndActedOnAtTheExit) {
  struct Case {
    UINT32 Class;
    EFI_STATUS Fault;
    EFI_STATUS Lost;
  };
  const Case Cases[] = {
      {NTFS_CLASS_MFT, EFI_NO_MEDIA, EFI_NO_MEDIA},
      {NTFS_CLASS_INDEX, EFI_MEDIA_CHANGED, EFI_MEDIA_CHANGED},
      {NTFS_CLASS_DIRECT, EFI_MEDIA_CHANGED, EFI_MEDIA_CHANGED},
      {NTFS_CLASS_DIRECT, EFI_NO_MEDIA, EFI_NO_MEDIA},
      {NTFS_CLASS_MFT, EFI_DEVICE_ERROR, EFI_SUCCESS},
  };
  ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  for (const Case &C : Cases) {
    Volume->Get()->Status = EFI_SUCCESS;
    Disk->FailRead(1, C.Fault);
    EXPECT_EQ(Read(12 * Cluster, 8, C.Class), C.Fault);
    EXPECT_EQ(+Volume->Get()->MediaLost, C.Lost) << "class " << C.Class;
    EXPECT_EQ(+Volume->Get()->Status, EFI_SUCCESS) << "class " << C.Class;
    EXPECT_NE(Held(NTFS_CLASS_INDEX).back(), Empty) << "class " << C.Class;

    bool Lost = C.Lost != EFI_SUCCESS;
    EXPECT_EQ(NtfsFinishOperation(Volume->Get(), EFI_SUCCESS), C.Lost) << "class " << C.Class;
    EXPECT_EQ(+Volume->Get()->Status, C.Lost) << "class " << C.Class;
    EXPECT_EQ(+Volume->Get()->MediaLost, EFI_SUCCESS) << "class " << C.Class;
    EXPECT_EQ(Held(NTFS_CLASS_INDEX).back() == Empty, Lost) << "class " << C.Class;
    Disk->ClearFaults();
    DeviceReads();
    ASSERT_EQ(Read(1 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
    EXPECT_EQ(DeviceReads().size(), Lost ? 1u : 0u) << "an emptied cache reads again";
  }
}

}  // namespace

// Clusters above 64 KiB are cached a 4 KiB piece at a time: a read takes
// the pieces it touches, never a whole 2 MiB cluster.
TEST_F(ClusterCacheTest, PiecesOfA2MiBClusterAreCachedAlone) {
  constexpr UINT32 Piece = 4096;
  constexpr UINT64 Big = 2 * 1024 * 1024;
  Disk = Fw.AddMemoryDisk(PatternBytes(0, 3 * Big));
  Volume = std::make_unique<BareVolume>(Fw, Disk, 512, 4096);
  ASSERT_EQ(+Volume->Get()->ClusterSize, Big);
  ASSERT_EQ(+Volume->Get()->CacheBlockSize, Piece);

  const UINT64 Address = Big + 7 * Piece - 512;
  ASSERT_EQ(Read(Address, 1024, NTFS_CLASS_INDEX), EFI_SUCCESS);
  std::vector<UINT64> Reads;
  for (const sim::ReadRecord &Record : Disk->ReadLog()) {
    EXPECT_EQ(Record.Size, Piece);
    Reads.push_back(Record.Offset);
  }
  EXPECT_EQ(Reads, (std::vector<UINT64>{Big + 6 * Piece, Big + 7 * Piece}));
  for (NTFS_CACHE_BLOCK *Block : Volume->Blocks()) {
    EXPECT_TRUE(Block->EndByte == 0 || Block->EndByte - Block->FirstByte == Piece);
  }
}

// A volume larger than its device (a partition cut short, a truncated
// image): what lies past the device's last block answers
// EFI_VOLUME_CORRUPTED without a device read, the rest reads as ever, and
// a cache block straddling the end holds what is there.
TEST_F(ClusterCacheTest, BytesPastTheDeviceEndAreCorruptAndTheRestReads) {
  constexpr UINT64 End = DiskBytes - 1024;  // the last cluster cut short
  Disk = Fw.AddMemoryDisk(PatternBytes(0, End));
  Volume = std::make_unique<BareVolume>(Fw, Disk, 512, 8);
  Volume->Get()->DataSectors = 2 * DiskBytes / 512;  // the volume claims twice the disk
  EXPECT_EQ(NtfsDeviceBytes(Volume->Get()), End);
  EXPECT_EQ(NtfsVolumeBytes(Volume->Get()), 2 * DiskBytes);

  ASSERT_EQ(Read(End - 600, 600, NTFS_CLASS_MFT), EFI_SUCCESS);
  EXPECT_EQ(DeviceReads(), (std::vector<UINT64>{End - 3072}));
  EXPECT_EQ(Read(End - 8, 600, NTFS_CLASS_MFT), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Read(End, 8, NTFS_CLASS_INDEX), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Read(End - 100, 200, NTFS_CLASS_DIRECT), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Read(DiskBytes * 5, 8, NTFS_CLASS_DIRECT), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(DeviceReads().empty()) << "nothing past the end goes to the device";
  EXPECT_EQ(+Volume->Get()->MediaLost, EFI_SUCCESS);

  ASSERT_EQ(Read(End - 200, 200, NTFS_CLASS_DIRECT), EFI_SUCCESS);
  ASSERT_EQ(Read(3 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
}

// A carved cache starts each class with a few blocks and doubles a class
// when a miss finds all its blocks holding something, up to the class's
// most; what the blocks hold moves with them. Memory that cannot be had
// leaves the class as it is, replacing its least recent block.
TEST_F(ClusterCacheTest, ClassesGrowWhenFullAndKeepWhatTheyHold) {
  NTFS_VOLUME *V = Volume->Get();
  NtfsSizeCacheClasses(V);
  ASSERT_EQ(NtfsCarveCache(V), EFI_SUCCESS);
  const NTFS_CACHE_CLASS &Mft = V->CacheClasses[0];
  const NTFS_CACHE_CLASS &Index = V->CacheClasses[1];
  ASSERT_EQ(+Mft.Slots, 64u);
  ASSERT_EQ(+Mft.Backed, 4u);
  ASSERT_EQ(+Index.Backed, 8u);

  std::vector<UINT32> Sizes;  // the MFT class's blocks after each miss
  for (UINT64 C = 0; C < 40; C++) {
    ASSERT_EQ(Read(C * Cluster + 100, 8, NTFS_CLASS_MFT), EFI_SUCCESS);
    Sizes.push_back(Mft.Backed);
  }
  EXPECT_EQ(Sizes[3], 4u);
  EXPECT_EQ(Sizes[4], 8u);
  EXPECT_EQ(Sizes[8], 16u);
  EXPECT_EQ(Sizes[16], 32u);
  EXPECT_EQ(Sizes[32], 64u);
  EXPECT_EQ(+Index.Backed, 8u) << "the other class did not grow";
  DeviceReads();
  for (UINT64 C = 0; C < 40; C++) {
    ASSERT_EQ(Read(C * Cluster, Cluster, NTFS_CLASS_MFT), EFI_SUCCESS);
  }
  EXPECT_TRUE(DeviceReads().empty()) << "every cluster read is still held";
  EXPECT_EQ(Held(NTFS_CLASS_MFT).size(), 64u);  // and holds the disk's bytes

  // The index class full, its growth refused: its least recent block goes.
  for (UINT64 C = 0; C < 8; C++) {
    ASSERT_EQ(Read(C * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  }
  Fw.FailAllocation(1);
  ASSERT_EQ(Read(8 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_EQ(+Index.Backed, 8u);
  EXPECT_EQ(Held(NTFS_CLASS_INDEX), (std::vector<UINT64>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(Read(9 * Cluster, 8, NTFS_CLASS_INDEX), EFI_SUCCESS);
  EXPECT_EQ(+Index.Backed, 16u);
  EXPECT_EQ(Held(NTFS_CLASS_INDEX),
            (std::vector<UINT64>{Empty, Empty, Empty, Empty, Empty, Empty, Empty, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  NtfsFreeCache(V);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}
