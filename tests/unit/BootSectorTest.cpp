// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <functional>
#include <vector>

#include "BootSectorImages.h"
#include "DriverTest.h"

namespace {

// Feeds NtfsReadBootSector sectors built in memory and checks its answer, the volume fields it
// fills and the device reads it makes. The fixture keeps one NTFS_VOLUME that no controller is
// bound to; Attach ties it to a memory disk and plants sentinels, and table tests call Reset
// before each Attach. With a second argument of 0 the call fills in the geometry, and with 1 it
// probes against the sector an earlier successful call kept. The tests therefore separate what is
// returned from what is recorded in Status, and both from the geometry.
constexpr UINT32 kUntouchedClusterSize = 0xC0FFEE;
constexpr EFI_STATUS kEarlierStatus = EFI_NO_MEDIA;

// A bare volume over a memory disk, as creation sets it up before reading
// sector 0, with sentinels in the fields the reader must leave alone.
class BootSectorTest : public DriverTest {
protected:
  // A fatal failure here skips the test body but not TearDown, which then releases a volume that
  // is still all zeros.
  void SetUp() override { ASSERT_EQ(LoadDriver(), EFI_SUCCESS); }

  // BlockSize is the device's media block and is independent of the sector size written inside
  // Bytes. Call this after Reset, not before: Reset would wipe the protocol pointers and the
  // sentinels.
  void Attach(std::vector<UINT8> Bytes, UINT32 BlockSize = 512) {
    sim::DiskOptions Options;
    Options.BlockSize = BlockSize;
    Disk = Fw.AddMemoryDisk(std::move(Bytes), Options);
    Volume.DiskIo = Disk->DiskIo();
    Volume.BlockIo = Disk->BlockIo();
    Volume.MediaId = Disk->Media()->MediaId;
    Volume.ClusterSize = kUntouchedClusterSize;
    Volume.Status = kEarlierStatus;
  }

  // A fresh bare volume; the old one's pool pages go back first.
  void Reset() {
    // Assigning a new volume first would overwrite the only record of these pages, and they could
    // no longer be returned.
    NtfsReleasePoolPages(&Volume);
    Volume = NTFS_VOLUME{};
  }

  void TearDown() override {
    // Runs after a failed ASSERT too, so a test that stops early still returns its pages.
    NtfsReleasePoolPages(&Volume);
    DriverTest::TearDown();
  }

  sim::Disk *Disk = nullptr;
  NTFS_VOLUME Volume{};
};

// Sector and BlockSize are the input; the fields from SectorShift on are what the volume must hold
// afterwards. BlockSize is also the expected length of the single device read.
struct Geometry {
  const char *What;
  bootsector::Layout Sector;
  UINT32 BlockSize;
  UINT8 SectorShift;
  UINT32 ClusterSize;
  UINT64 DataSectors;
  UINT32 MftCacheBytes;
  UINT32 IndexCacheBytes;
  UINT32 RecordSize;
};

TEST_F(BootSectorTest, AcceptedSectorsGiveTheirGeometry) {
  // The second number of a sector is a plain count up to 128 or, from 0xF4 up, a negative
  // exponent: 0xF8 is -8, so 2^8 sectors of 512 bytes make 131072. A negative last number is an
  // exponent of bytes, so -10 gives 1024-byte records, while a positive one counts clusters. Up to
  // 64 KiB clusters, both caches fit 64 clusters with a cap of 262144 bytes for the MFT and 131072
  // for the index: 512-byte clusters give 32768 for both, 4096-byte clusters reach the MFT cap and
  // exceed the index one.
  const Geometry Cases[] = {
      {"usual 4 KiB clusters", {512, 8, 0x10000, -10}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"sectors cut to whole clusters", {512, 8, 1003, -10}, 512, 9, 4096, 1000, 262144, 131072, 1024},
      {"4096-byte records on 512-byte sectors", {512, 1, 4096, -12}, 512, 9, 512, 4096, 32768, 32768, 4096},
      {"records counted in clusters", {2048, 1, 4096, 1}, 2048, 11, 2048, 4096, 131072, 131072, 2048},
      {"64 KiB clusters", {1024, 64, 0x8000, -10}, 512, 10, 65536, 0x8000, 262144, 131072, 1024},
      // Clusters above 64 KiB are cached in 4 KiB pieces: the cache is that of 4 KiB clusters.
      {"128 sectors of 4096 bytes", {4096, 128, 0x1000, -12}, 4096, 12, 524288, 0x1000, 262144, 131072, 4096},
      {"2 MiB clusters, 2^12 sectors", {512, 0xF4, 0x40003, -10}, 512, 9, 2097152, 0x40000, 262144, 131072, 1024},
      {"128 KiB clusters, 2^8 sectors", {512, 0xF8, 0x1000, -10}, 512, 9, 131072, 0x1000, 262144, 131072, 1024},
      {"2 MiB clusters of 4096-byte sectors", {4096, 0xF7, 0x1000, -12}, 4096, 12, 2097152, 0x1000, 262144, 131072,
       4096},
      {"negative exponent below 128 sectors", {512, 0xFD, 0x1000, -10}, 512, 9, 4096, 0x1000, 262144, 131072, 1024},
      {"4096-byte device block, 512-byte sectors", {512, 8, 0x10000, -10}, 4096, 9, 4096, 0x10000, 262144, 131072,
       1024},
      // Record sizes the driver cannot read fall back to the sector-size table.
      {"record size byte 0", {512, 8, 0x10000, 0}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"512-byte records", {512, 8, 0x10000, -9}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"8 KiB records", {512, 8, 0x10000, -13}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"shift far too large", {512, 8, 0x10000, -128}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"127 clusters per record", {512, 8, 0x10000, 127}, 512, 9, 4096, 0x10000, 262144, 131072, 1024},
      {"records smaller than a sector", {4096, 1, 0x1000, -10}, 4096, 12, 4096, 0x1000, 262144, 131072, 4096},
      {"2048-byte sectors", {2048, 2, 0x1000, -31}, 2048, 11, 4096, 0x1000, 262144, 131072, 2048},
  };
  for (const Geometry &C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    Attach(bootsector::Ntfs(C.Sector), C.BlockSize);
    ASSERT_EQ(NtfsReadBootSector(&Volume, 0), EFI_SUCCESS);
    // Attach left EFI_NO_MEDIA here, so success must have been written by the call. Unary plus
    // passes a plain value, as EXPECT_EQ takes its arguments by reference.
    EXPECT_EQ(+Volume.Status, EFI_SUCCESS);
    EXPECT_EQ(+Volume.SectorShift, C.SectorShift);
    EXPECT_EQ(+Volume.ClusterSize, C.ClusterSize);
    EXPECT_EQ(+Volume.DataSectors, C.DataSectors);
    EXPECT_EQ(+Volume.MftCacheBytes, C.MftCacheBytes);
    EXPECT_EQ(+Volume.IndexCacheBytes, C.IndexCacheBytes);
    EXPECT_EQ(+Volume.RecordSize, C.RecordSize);
    EXPECT_EQ(NtfsBytesPerSector(&Volume), C.Sector.BytesPerSector);
    // The same cluster number is expected for every cluster size, so it is not scaled by the
    // geometry.
    EXPECT_EQ(NtfsMftLcn(&Volume), 4u);
    // Exactly one media block, at offset 0, with the volume's MediaId.
    ASSERT_EQ(Disk->ReadLog().size(), 1u);
    EXPECT_EQ(Disk->ReadLog()[0].Offset, 0u);
    // The length follows the device block, not the sector: the row with 1024-byte sectors reads
    // 512 bytes, the one with a 4096-byte block reads 4096.
    EXPECT_EQ(Disk->ReadLog()[0].Size, C.BlockSize);
    EXPECT_EQ(Disk->ReadLog()[0].MediaId, Disk->Media()->MediaId);
    ASSERT_EQ(Fw.RemoveDisk(Disk), EFI_SUCCESS);
  }
}

// The OEM identifier takes bytes 3 to 10, but only "NTFS" in bytes 3 to 6 counts. The loop fills
// the other four with 0xF7 to 0xFA.
TEST_F(BootSectorTest, AnyJumpOfTheTwoAndAnyOemTailAreAccepted) {
  std::vector<UINT8> Bytes = bootsector::Ntfs();
  Bytes[0] = 0xE9;
  for (size_t I = 7; I < 11; I++) {
    Bytes[I] = static_cast<UINT8>(0xF0 + I);
  }
  Attach(Bytes);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_SUCCESS);
}

TEST_F(BootSectorTest, ForeignSectorsAreRefusedAndChangeNoGeometry) {
  struct Refusal {
    const char *What;
    std::function<void(std::vector<UINT8> &)> Damage;
  };
  // The returned lambda runs after Set has ended, so it must capture the arguments by value.
  auto Set = [](size_t Offset, UINT64 Value, size_t Size) {
    return [=](std::vector<UINT8> &B) { bootsector::Put(B, Offset, Value, Size); };
  };
  // Each case damages a fresh valid sector, so the refusal has one cause. Values are stored low
  // byte first: 0x5346544D becomes 4D 54 46 53, "MTFS". 0xF3 is -13, and 2^13 sectors of 512 bytes
  // make 4 MiB, one step above the 2 MiB that 0xF4 gives.
  const Refusal Cases[] = {
      {"no jump", Set(0x00, 0x00, 1)},
      {"far jump opcode", Set(0x00, 0xEA, 1)},
      {"OEM identifier", Set(0x03, 0x5346544D, 4)},  // "MTFS"
      {"lower-case OEM identifier", Set(0x03, 0x7366746E, 4)},
      {"256-byte sectors", Set(0x0B, 256, 2)},
      {"513-byte sectors", Set(0x0B, 513, 2)},
      {"8192-byte sectors", Set(0x0B, 8192, 2)},
      {"no sectors per cluster", Set(0x0D, 0, 1)},
      {"3 sectors per cluster", Set(0x0D, 3, 1)},
      {"4 MiB clusters, 2^13 sectors", Set(0x0D, 0xF3, 1)},
      {"2^12 sectors of 4096 bytes", [](std::vector<UINT8> &B) {
         // 0xF4 is accepted with 512-byte sectors, but here 2^12 times 4096 is 16 MiB: the limit
         // is on the cluster's bytes, not on the exponent alone.
         bootsector::Put(B, 0x0B, 4096, 2);
         bootsector::Put(B, 0x0D, 0xF4, 1);
       }},
      {"2^127 sectors", Set(0x0D, 0x81, 1)},
      {"reserved sectors", Set(0x0E, 1, 2)},
      {"16-bit sector count", Set(0x13, 1, 2)},
      {"32-bit sector count", Set(0x20, 1, 4)},
      {"no sectors", Set(0x28, 0, 8)},
  };
  for (const Refusal &C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    std::vector<UINT8> Bytes = bootsector::Ntfs();
    C.Damage(Bytes);
    Attach(Bytes);
    EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(+Volume.Status, EFI_UNSUPPORTED);
    EXPECT_EQ(+Volume.ClusterSize, kUntouchedClusterSize);
    // Reset zeroed these two fields, so zeros show that neither a record size nor the refused
    // sector itself was kept in the volume.
    EXPECT_EQ(+Volume.RecordSize, 0u);
    EXPECT_EQ(+Volume.BootSector[0], 0);
    ASSERT_EQ(Fw.RemoveDisk(Disk), EFI_SUCCESS);
  }
}

// The signature is tested first, and its absence leaves Status alone: the
// sector is not even a candidate.
TEST_F(BootSectorTest, MissingSignatureRefusesWithoutRecording) {
  std::vector<UINT8> Bytes = bootsector::Ntfs();
  // Clearing one of the two signature bytes is enough to lose the signature.
  Bytes[0x1FE] = 0;
  Attach(Bytes);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(+Volume.Status, kEarlierStatus);
  EXPECT_EQ(+Volume.ClusterSize, kUntouchedClusterSize);
}

TEST_F(BootSectorTest, ReadFailureIsRecordedAndAProbeRecordsNothing) {
  Attach(bootsector::Ntfs());
  // The fault hits the next read only, so the same call succeeds when repeated below.
  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(+Volume.Status, EFI_DEVICE_ERROR);
  // The probes need this success: it leaves in the volume the sector they compare against.
  ASSERT_EQ(NtfsReadBootSector(&Volume, 0), EFI_SUCCESS);

  // A probe tells the volume's own sector from any other and records
  // nothing: what to do with its answer is the caller's choice.
  const UINT32 ClusterSize = Volume.ClusterSize;
  // None of the probes below returns EFI_ABORTED, so a probe that recorded its answer would show
  // at the end.
  Volume.Status = EFI_ABORTED;
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_SUCCESS);
  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_DEVICE_ERROR);
  // The sector stays well-formed NTFS and differs by one bit, so the probe must compare contents,
  // not just recognise the format.
  Disk->Bytes()[0x48] ^= 1;  // another serial number
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_MEDIA_CHANGED);
  std::vector<UINT8> Fat = bootsector::Fat();
  // A sector that is not NTFS at all also answers EFI_MEDIA_CHANGED when probed, where a first
  // read would answer EFI_UNSUPPORTED.
  std::copy_n(Fat.begin(), 512, Disk->Bytes().begin());
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_MEDIA_CHANGED);
  Disk->RemoveMedium();
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_NO_MEDIA);
  EXPECT_EQ(+Volume.Status, EFI_ABORTED);
  EXPECT_EQ(+Volume.ClusterSize, ClusterSize);
}

// A media block smaller than 512 bytes cannot hold the signature at 0x1FE:
// nothing is read.
TEST_F(BootSectorTest, MediaBlocksBelow512BytesAreRefusedUnread) {
  Attach(bootsector::Ntfs(), 256);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_UNSUPPORTED);
  // No sector was kept before this probe, yet the block size decides the answer, not a comparison.
  EXPECT_EQ(NtfsReadBootSector(&Volume, 1), EFI_UNSUPPORTED);
  EXPECT_TRUE(Disk->ReadLog().empty());
  EXPECT_EQ(+Volume.ClusterSize, kUntouchedClusterSize);
}

TEST_F(BootSectorTest, NoBufferLeavesStatusAlone) {
  Attach(bootsector::Ntfs(), 4096);  // a buffer above 1024 bytes comes from the firmware
  // The block size matters: with 512-byte blocks no firmware allocation would be made for this
  // fault to hit. The empty read log shows that the buffer is obtained before the device is
  // touched.
  Fw.FailAllocation(1);
  EXPECT_EQ(NtfsReadBootSector(&Volume, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(+Volume.Status, kEarlierStatus);
  EXPECT_TRUE(Disk->ReadLog().empty());
}

}  // namespace
