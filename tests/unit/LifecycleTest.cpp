// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <vector>

#include "BootSectorImages.h"
#include "DriverTest.h"
#include "VolumeTesting.h"

namespace {

// Tests how the driver comes and goes: its entry point, Supported, Start and Stop on a controller,
// the cluster cache made at Start, the TPL lock and unloading. SetUp loads the driver into the
// simulated firmware, and each test then adds disks whose first sector decides whether Start
// accepts them. Tests call the binding directly to see its own status, or go through the
// firmware's Connect and Disconnect. The result is judged by what the firmware still records:
// installed protocols, opens of disk I/O and live memory blocks. The last test uses another
// fixture, because it needs mounted volumes with open files.
class LifecycleTest : public DriverTest {
protected:
  void SetUp() override { ASSERT_EQ(LoadDriver(), EFI_SUCCESS); }

  sim::Disk *AddDisk(std::vector<UINT8> Bytes) { return Fw.AddMemoryDisk(std::move(Bytes)); }
  NTFS_VOLUME *VolumeOn(sim::Disk *Disk) {
    // The file system protocol sits at the start of the volume record, so its interface pointer is
    // also the record's address. The cast holds just for a protocol this driver installed; with
    // none installed the result is null.
    return static_cast<NTFS_VOLUME *>(Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  }
  UINTN DiskIoHeld(sim::Disk *Disk) {
    // Counts this driver's BY_DRIVER opens: 1 while the controller is started, 0 before Start and
    // after Stop.
    return Fw.OpenCount(Disk->Handle(), EFI_DISK_IO_PROTOCOL_GUID, Fw.DriverImage(), EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  EFI_STATUS Supported(sim::Disk *Disk) {
    return gNtfsDriverBinding.Supported(&gNtfsDriverBinding, Disk->Handle(), nullptr);
  }
  EFI_STATUS Start(sim::Disk *Disk) { return gNtfsDriverBinding.Start(&gNtfsDriverBinding, Disk->Handle(), nullptr); }
  // Whether the disk is left exactly as before a Start: nothing installed,
  // nothing held, no pool block (not even a pool page) kept.
  void ExpectUntouched(sim::Disk *Disk) {
    EXPECT_EQ(VolumeOn(Disk), nullptr);
    EXPECT_EQ(DiskIoHeld(Disk), 0u);
    EXPECT_TRUE(Fw.LiveBlocks().empty()) << Fw.LiveBlocks().size() << " block(s) kept";
  }
};

TEST_F(LifecycleTest, EntryPointInstallsBindingAndNamesOnTheImage) {
  EFI_HANDLE Image = Fw.DriverImage();
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), &gNtfsDriverBinding);
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), &gNtfsComponentName2);
  EXPECT_EQ(gNtfsDriverBinding.Version, 0x00010000u);
  EXPECT_EQ(gNtfsDriverBinding.ImageHandle, Image);
  // The binding is installed on the image's own handle, so both handle fields name the same one.
  EXPECT_EQ(gNtfsDriverBinding.DriverBindingHandle, Image);
  EXPECT_EQ(gNtfsSystemTable, Fw.SystemTable());
  EXPECT_EQ(gNtfsBootServices, Fw.BootServices());
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.FindProtocol(Image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  EXPECT_EQ(Loaded->Unload, &NtfsUnload);
}

TEST_F(LifecycleTest, StartCreatesAnUnmountedVolumeFromSectorZeroOnly) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  ASSERT_EQ(Supported(Disk), EFI_SUCCESS);
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);

  NTFS_VOLUME *Volume = VolumeOn(Disk);
  ASSERT_NE(Volume, nullptr);
  EXPECT_EQ(DiskIoHeld(Disk), 1u);
  EXPECT_EQ(+Volume->Revision, 0x00010000u);
  EXPECT_EQ(+Volume->OpenVolume, &NtfsOpenVolume);
  EXPECT_EQ(+Volume->Handle, Disk->Handle());
  // Status is success although nothing is mounted yet. The null Root and the zero VolumeSize below
  // are what mark the volume as not mounted.
  EXPECT_EQ(+Volume->Status, EFI_SUCCESS);
  EXPECT_EQ(+Volume->DiskIo, Disk->DiskIo());
  EXPECT_EQ(+Volume->BlockIo, Disk->BlockIo());
  EXPECT_EQ(+Volume->MediaId, Disk->Media()->MediaId);
  EXPECT_EQ(+Volume->Root, nullptr);
  EXPECT_EQ(+Volume->ReadOnly, 0);
  EXPECT_EQ(+Volume->VolumeSize, 0u);
  EXPECT_EQ(+Volume->ControllerName, nullptr);
  EXPECT_EQ(+Volume->Nodes.Count, 0u);
  EXPECT_EQ(+Volume->OpenFiles.Count, 0u);
  // The log covers the direct Supported call as well as Connect, so a single read means that
  // Supported itself reads nothing and Start reads sector 0 once.
  ASSERT_EQ(Disk->ReadLog().size(), 1u);
  EXPECT_EQ(Disk->ReadLog()[0].Offset, 0u);

  // Started: the disk I/O protocol is held, so Supported says no.
  EXPECT_EQ(Supported(Disk), EFI_UNSUPPORTED);

  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  EXPECT_EQ(VolumeOn(Disk), nullptr);
  EXPECT_EQ(DiskIoHeld(Disk), 0u);
  // A stopped controller starts afresh.
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
}

TEST_F(LifecycleTest, FatSectorPassesSupportedButNotStart) {
  sim::Disk *Disk = AddDisk(bootsector::Fat());
  // Supported looks at the protocols and not at the disk's contents, so a FAT disk passes. Start
  // reads the sector and turns it down.
  EXPECT_EQ(Supported(Disk), EFI_SUCCESS);
  EXPECT_EQ(Start(Disk), EFI_UNSUPPORTED);
  ExpectUntouched(Disk);
  // Passing again shows that the failed Start gave disk I/O back. A leftover open would make this
  // EFI_UNSUPPORTED.
  EXPECT_EQ(Supported(Disk), EFI_SUCCESS);
}

TEST_F(LifecycleTest, SupportedNeedsFreeDiskIoAndBlockIo) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  EFI_HANDLE Other = nullptr;
  // Installing a protocol on a null handle creates a new one. It merely plays the other driver
  // that holds disk I/O, so which interface it carries does not matter.
  ASSERT_EQ(Fw.InstallProtocol(&Other, EFI_DEVICE_PATH_PROTOCOL_GUID, Disk), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(Bs()->OpenProtocol(Disk->Handle(), &EFI_DISK_IO_PROTOCOL_GUID, &Interface, Other, Disk->Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Supported(Disk), EFI_UNSUPPORTED);  // held by another driver
  EXPECT_EQ(Start(Disk), EFI_UNSUPPORTED);
  ASSERT_EQ(Bs()->CloseProtocol(Disk->Handle(), &EFI_DISK_IO_PROTOCOL_GUID, Other, Disk->Handle()), EFI_SUCCESS);
  ASSERT_EQ(Fw.UninstallProtocol(Other, EFI_DEVICE_PATH_PROTOCOL_GUID, Disk), EFI_SUCCESS);

  // Disk I/O is free again by now, so the missing block I/O is the one reason left to refuse.
  ASSERT_EQ(Fw.UninstallProtocol(Disk->Handle(), EFI_BLOCK_IO_PROTOCOL_GUID, Disk->BlockIo()), EFI_SUCCESS);
  EXPECT_EQ(Supported(Disk), EFI_UNSUPPORTED);
  EXPECT_EQ(Start(Disk), EFI_UNSUPPORTED);
  ExpectUntouched(Disk);
  // InstallProtocol takes the handle by address. A handle that is not null gets the protocol added
  // to it, so block I/O returns to the same controller.
  EFI_HANDLE Handle = Disk->Handle();
  ASSERT_EQ(Fw.InstallProtocol(&Handle, EFI_BLOCK_IO_PROTOCOL_GUID, Disk->BlockIo()), EFI_SUCCESS);
}

// The driver compares names itself: it binds whichever collation protocol
// the firmware offers, or none.
TEST_F(LifecycleTest, StartsWithEitherCollationProtocolOrNone) {
  const sim::Firmware::Collation Cases[] = {
      sim::Firmware::Collation::Efi110,
      sim::Firmware::Collation::Unicode2,
      sim::Firmware::Collation::None,
  };
  for (sim::Firmware::Collation Offered : Cases) {
    SCOPED_TRACE(static_cast<int>(Offered));
    Fw.SetCollation(Offered);
    // Each round gets its own disk, so no state from an earlier Start can influence it.
    sim::Disk *Disk = AddDisk(bootsector::Ntfs());
    EXPECT_EQ(Supported(Disk), EFI_SUCCESS);
    ASSERT_EQ(Start(Disk), EFI_SUCCESS);
    EXPECT_NE(Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(gNtfsDriverBinding.Stop(&gNtfsDriverBinding, Disk->Handle(), 0, nullptr), EFI_SUCCESS);
  }
}

// Every way creation can fail leaves the controller as it was, with no
// memory kept: no handle can live in the pool of a volume never installed,
// so even its pages go back.
TEST_F(LifecycleTest, FailedStartsLeaveNothingBehind) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  // Makes the read of sector 0 fail. Start answers EFI_UNSUPPORTED all the same, not the device's
  // error.
  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(Disk), EFI_UNSUPPORTED);
  ExpectUntouched(Disk);

  // Someone else's file system already on the controller: installation fails.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Foreign = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, nullptr};
  EFI_HANDLE Handle = Disk->Handle();
  ASSERT_EQ(Fw.InstallProtocol(&Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Foreign), EFI_SUCCESS);
  EXPECT_EQ(Start(Disk), EFI_UNSUPPORTED);
  // ExpectUntouched does not fit here: VolumeOn would find the foreign protocol and take it for a
  // volume. Disk I/O and memory are therefore checked one by one.
  EXPECT_EQ(DiskIoHeld(Disk), 0u);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
  ASSERT_EQ(Fw.UninstallProtocol(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Foreign), EFI_SUCCESS);

  // Each allocation of a successful Start in turn: the record, the pool page
  // and its descriptor for the sector buffer, the record buffer, the
  // cache's descriptors and each class's first buffers.
  UINT64 Before = Fw.AllocationCount();
  ASSERT_EQ(Start(Disk), EFI_SUCCESS);
  UINT64 Allocations = Fw.AllocationCount() - Before;
  // One record, two for the pool page and its descriptor, one record buffer, one for the cache's
  // descriptors and two for the classes' buffers: 1 + 2 + 1 + 1 + 2 = 7. An allocation added to
  // Start changes this number.
  EXPECT_EQ(Allocations, 7u);
  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  sim::Disk *Fresh = AddDisk(bootsector::Ntfs());
  // Fails the first allocation, then the second, up to the last. Start must fail each time, so
  // none of them is optional, and the block count must return to what it was before that attempt.
  for (UINT64 Failing = 1; Failing <= Allocations; Failing++) {
    SCOPED_TRACE(Failing);
    std::vector<sim::Firmware::PoolBlock> Kept = Fw.LiveBlocks();
    Fw.FailAllocation(Failing);
    EXPECT_EQ(Start(Fresh), EFI_UNSUPPORTED);
    EXPECT_EQ(VolumeOn(Fresh), nullptr);
    EXPECT_EQ(DiskIoHeld(Fresh), 0u);
    EXPECT_EQ(Fw.LiveBlocks().size(), Kept.size());
  }
}

// One boot sector layout and the cache it must lead to. The first two fields go into the boot
// sector, the others are the expected results.
struct Carving {
  UINT8 SectorsPerCluster;
  // A negative value is a power of two in bytes: -10 means 1024-byte records and -12 means
  // 4096-byte ones.
  INT8 RecordSizeByte;
  UINT32 MftSlots;  // the most blocks a class may have
  UINT32 IndexSlots;
  UINT32 MftFirst;  // the blocks it starts with
  UINT32 IndexFirst;
  // In the cases below this is twice the larger of cache block and record, but at least 4096: 4
  // KiB blocks give 8192. ExpectCarved does not look at it.
  UINT32 RecordBufferBytes;
};

// A fresh cache: each class's first blocks on the list, empty, class 1's
// first, each class's buffers following one another in slot order.
void ExpectCarved(NTFS_VOLUME *Volume, const Carving &C) {
  UINT32 BlockSize = Volume->CacheBlockSize;
  // CacheBlockSize is the size asked for and CacheClusterSize the one the cache was made with.
  // They differ while a new cache is still due.
  EXPECT_EQ(+Volume->CacheClusterSize, BlockSize);
  const NTFS_CACHE_CLASS &Mft = Volume->CacheClasses[0];
  const NTFS_CACHE_CLASS &Index = Volume->CacheClasses[1];
  EXPECT_EQ(+Mft.Slots, C.MftSlots);
  EXPECT_EQ(+Index.Slots, C.IndexSlots);
  EXPECT_EQ(+Mft.Backed, C.MftFirst);
  EXPECT_EQ(+Index.Backed, C.IndexFirst);
  // Stops here on a wrong count, because the loop below tells the classes apart by position alone.
  ASSERT_EQ(NtfsCacheList(&Volume->CacheBlocks).Count(), C.MftFirst + C.IndexFirst);
  UINT32 Position = 0;
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    bool InMft = Position < C.MftFirst;
    const NTFS_CACHE_CLASS &Part = InMft ? Mft : Index;
    // The slot counts from the start of the block's own class. With 4 and 8 first blocks, position
    // 5 is slot 1 of the second class.
    UINT32 Slot = InMft ? Position : Position - C.MftFirst;
    NTFS_CACHE_BLOCK *First = &Volume->CacheSlots[Part.FirstSlot];
    EXPECT_EQ(Block, First + Slot);
    // Widening the slot first keeps the product from being computed in 32 bits.
    EXPECT_EQ(+Block->Data, First->Data + static_cast<UINTN>(Slot) * BlockSize);
    EXPECT_EQ(+Block->Class, InMft ? NTFS_CLASS_MFT : NTFS_CLASS_INDEX);
    EXPECT_EQ(+Block->FirstByte, 0u);
    EXPECT_EQ(+Block->EndByte, 0u);
    Position++;
  }
}

TEST_F(LifecycleTest, CacheAndRecordBufferFollowTheClusterSize) {
  // The slots are 256 KiB and 128 KiB divided by the block size, held between 2 and 64; the first
  // blocks are 16 KiB and 32 KiB divided likewise, at least 2. For 8 KiB that gives 32 and 16
  // slots, with 2 and 4 blocks at first. From 0x80 up the cluster byte is signed too: 0xF8 is -8,
  // so 256 sectors or 128 KiB, and 0xF4 is -12, so 4096 sectors or 2 MiB.
  const Carving Cases[] = {
      {1, -10, 64, 64, 32, 64, 4096},    // 512-byte clusters: at most 64 blocks a class
      {1, -12, 64, 64, 32, 64, 8192},    // ... holding two 4096-byte records
      {2, -10, 64, 64, 16, 32, 4096},    // 1 KiB
      {8, -10, 64, 32, 4, 8, 8192},      // 4 KiB: 256 KiB and 128 KiB, from 16 KiB and 32 KiB
      {16, -10, 32, 16, 2, 4, 16384},    // 8 KiB
      {128, -10, 4, 2, 2, 2, 131072},    // 64 KiB: at least two blocks a class
      {0xF8, -10, 64, 32, 4, 8, 8192},   // 128 KiB, cached in 4 KiB pieces as 4 KiB clusters are
      {0xF4, -10, 64, 32, 4, 8, 8192},   // 2 MiB
  };
  for (const Carving &C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.SectorsPerCluster));
    bootsector::Layout Layout;
    Layout.SectorsPerCluster = C.SectorsPerCluster;
    Layout.RecordSizeByte = C.RecordSizeByte;
    sim::Disk *Disk = AddDisk(bootsector::Ntfs(Layout));
    ASSERT_EQ(Start(Disk), EFI_SUCCESS);
    NTFS_VOLUME *Volume = VolumeOn(Disk);
    ExpectCarved(Volume, C);
    EXPECT_EQ(+Volume->RecordBufferSize, C.RecordBufferBytes);
    bool FirmwareBlock = false;
    for (const auto &Block : Fw.LiveBlocks()) {
      // Address and size must both match, which shows that the record buffer is a firmware block
      // of its own and not a piece of a pool page.
      FirmwareBlock |= Block.Address == Volume->RecordBuffer && Block.Size == C.RecordBufferBytes;
    }
    EXPECT_TRUE(FirmwareBlock);
    ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  }
}

// A later medium with larger clusters gets a new cache; the old one goes
// only once the new one is had, whichever of its allocations fails.
TEST_F(LifecycleTest, RecarvingKeepsTheOldCacheUntilTheNewOneIsHad) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  ASSERT_EQ(Start(Disk), EFI_SUCCESS);
  NTFS_VOLUME *Volume = VolumeOn(Disk);
  VOID *Old = Volume->CacheMemory;
  // Does what a mount of another medium would do before carving: sets the sizes and works out the
  // class limits from them. The existing cache is left alone until NtfsCarveCache runs.
  auto Geometry = [&](UINT32 ClusterSize) {
    Volume->ClusterSize = ClusterSize;
    Volume->CacheBlockSize = ClusterSize;
    NtfsSizeCacheClasses(Volume);
  };
  UINT64 Failing = 1;
  for (;; Failing++) {
    SCOPED_TRACE(Failing);
    size_t Live = Fw.LiveBlocks().size();
    Geometry(65536);
    Fw.FailAllocation(Failing);
    EFI_STATUS Status = NtfsCarveCache(Volume);
    // On the round that succeeds, the armed fault has not fired. Left in place, it would hit some
    // later allocation.
    Fw.ClearAllocationFaults();
    if (!EFI_ERROR(Status)) {
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(+Volume->CacheMemory, Old);
    EXPECT_EQ(Fw.LiveBlocks().size(), Live);
    // Goes back to the old sizes, because ExpectCarved takes the block size from the volume and
    // the cache still in place was made for 4 KiB.
    Geometry(4096);
    ExpectCarved(Volume, {8, -10, 64, 32, 4, 8, 0});
  }
  // The loop ends one past the number of allocations, so 3 means that at least two of them were
  // made to fail.
  EXPECT_GE(Failing, 3u) << "both classes' buffers are allocations that can fail";
  ExpectCarved(Volume, {128, -10, 4, 2, 2, 2, 0});
  for (const auto &Block : Fw.LiveBlocks()) {
    EXPECT_NE(Block.Address, Old);
  }
}

TEST_F(LifecycleTest, StopRefusesChildrenAndControllersWithoutOurFileSystem) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  sim::Disk *Fat = AddDisk(bootsector::Fat());
  ASSERT_EQ(Start(Disk), EFI_SUCCESS);
  EFI_HANDLE Child = Fat->Handle();
  // The driver makes no child handles, so a Stop that names one is refused. The volume and its
  // hold on disk I/O must be left as they were.
  EXPECT_EQ(gNtfsDriverBinding.Stop(&gNtfsDriverBinding, Disk->Handle(), 1, &Child), EFI_UNSUPPORTED);
  EXPECT_NE(VolumeOn(Disk), nullptr);
  EXPECT_EQ(DiskIoHeld(Disk), 1u);
  EXPECT_EQ(gNtfsDriverBinding.Stop(&gNtfsDriverBinding, Fat->Handle(), 0, nullptr), EFI_UNSUPPORTED);

  EXPECT_EQ(gNtfsDriverBinding.Stop(&gNtfsDriverBinding, Disk->Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(VolumeOn(Disk), nullptr);
  EXPECT_EQ(DiskIoHeld(Disk), 0u);
  // Both the refused calls and the successful one have to restore the task priority they were
  // called at.
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(LifecycleTest, LockRaisesToCallbackButNeverLowers) {
  // The lock's level is the higher of the current TPL and TPL_CALLBACK. UEFI does not allow
  // RaiseTPL to a lower level, so a caller already at TPL_NOTIFY has to stay there.
  EXPECT_EQ(NtfsLockTpl(), TPL_CALLBACK);
  {
    NtfsLock Lock;
    EXPECT_EQ(Fw.CurrentTpl(), TPL_CALLBACK);
  }
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);

  EFI_TPL Old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(NtfsLockTpl(), TPL_NOTIFY);
  {
    // Leaving this scope must restore TPL_NOTIFY, the caller's level, and not TPL_APPLICATION.
    NtfsLock Lock;
    EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  }
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  Bs()->RestoreTPL(Old);
}

TEST_F(LifecycleTest, UnloadStopsEveryVolumeAndUninstallsTheDriver) {
  sim::Disk *Disk = AddDisk(bootsector::Ntfs());
  sim::Disk *Fat = AddDisk(bootsector::Fat());
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  // No driver starts on the FAT disk, so the unload below meets a controller with a volume and one
  // without.
  EXPECT_EQ(Fw.Connect(Fat->Handle()), EFI_NOT_FOUND);

  // Kept from before the unload, because the checks after it still look up what the image's handle
  // holds.
  EFI_HANDLE Image = Fw.DriverImage();
  ASSERT_EQ(Fw.UnloadDriver(), EFI_SUCCESS);
  EXPECT_EQ(VolumeOn(Disk), nullptr);
  EXPECT_FALSE(Fw.AgentHoldsAnything(Image));
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), nullptr);
}

TEST_F(LifecycleTest, UnloadWithNothingStartedOnlyUninstalls) {
  sim::Disk *Fat = AddDisk(bootsector::Fat());
  EFI_HANDLE Image = Fw.DriverImage();
  ASSERT_EQ(Fw.UnloadDriver(), EFI_SUCCESS);
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID), nullptr);
  EXPECT_NE(Fw.FindProtocol(Fat->Handle(), EFI_DISK_IO_PROTOCOL_GUID), nullptr);
}

// Takes VolumeTest as its base for Attach, OpenRoot and OpenPath, which mount complete images.
class UnloadTest : public VolumeTest {};

// A handle's table points into the image, so no handle may outlive it:
// neither an open one nor one cut off by Stop.
TEST_F(UnloadTest, RefusedWhileAnyHandleOfAnyVolumeIsHeld) {
  ntfsfix::NtfsFixture First;
  First.AddFile(First.Root(), u"a.txt", Pattern(10));
  ntfsfix::NtfsFixture Second;
  Second.AddFile(Second.Root(), u"b.txt", Pattern(20));
  ASSERT_NE(Attach(First.Build()), nullptr);
  EFI_FILE_PROTOCOL *RootA = OpenRoot();
  // The second Attach makes Disk point to the new disk, so the first one is remembered here.
  sim::Disk *DiskA = Disk;
  ASSERT_NE(Attach(Second.Build()), nullptr);
  EFI_FILE_PROTOCOL *RootB = OpenRoot();
  EFI_FILE_PROTOCOL *FileB = OpenPath(RootB, u"b.txt");
  ASSERT_NE(FileB, nullptr);
  RootB->Close(RootB);
  // Stops the second volume while FileB is its one open handle. FileB is cut off but still has to
  // be closed by its owner.
  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  EFI_STATUS CutOff = EFI_SUCCESS;
  ReadBytes(FileB, 4, &CutOff);
  EXPECT_EQ(CutOff, EFI_NO_MEDIA);

  EFI_FILE_PROTOCOL *FileA = OpenPath(RootA, u"a.txt");
  ASSERT_NE(FileA, nullptr);
  RootA->Close(RootA);

  EFI_HANDLE Image = Fw.DriverImage();
  // The first attempt meets an open file on a running volume and a cut-off one. The checks after
  // it show that the refusal came before anything was stopped or uninstalled: FileA can still be
  // read.
  EFI_STATUS Denied[] = {Fw.UnloadDriver(), EFI_SUCCESS, EFI_SUCCESS};
  EXPECT_NE(Fw.FindProtocol(DiskA->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
  EXPECT_NE(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(ReadBytes(FileA, 100), Pattern(10));
  FileA->Close(FileA);
  // Now just the cut-off FileB is left, and its volume is already stopped. It must still block the
  // unload, because closing it calls into the image.
  Denied[1] = Fw.UnloadDriver();
  EXPECT_NE(Fw.FindProtocol(DiskA->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
  FileB->Close(FileB);
  for (EFI_STATUS Status : {Denied[0], Denied[1]}) {
    EXPECT_EQ(Status, EFI_ACCESS_DENIED) << sim::StatusName(Status);
  }

  // The first volume is still started but has no open handle, which is no obstacle: unloading
  // stops it.
  ASSERT_EQ(Fw.UnloadDriver(), EFI_SUCCESS);
  EXPECT_EQ(Fw.FindProtocol(DiskA->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_FALSE(Fw.AgentHoldsAnything(Image));
}

}  // namespace
