// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Dropping a volume: media changed or removed (seen by a read or by
// OpenVolume's probe), Stop with handles open, device errors that must not
// drop anything, and the invalidation itself.

#include <algorithm>
#include <functional>
#include <utility>

#include "../../volume/VolumeInternal.h"
#include "VolumeTesting.h"

using namespace ntfsfix;

namespace {

class InvalidateTest : public VolumeTest {
protected:
  // A volume holding Name (non-resident, so reading it reaches the device)
  // in a directory "docs" that holds one more file.
  static std::vector<UINT8> ImageWith(const std::u16string &Name, UINT8 Seed) {
    NtfsFixture Vol;
    UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
    FileOptions Spread;
    Spread.Form = DataForm::NonResident;
    Vol.AddFile(Docs, Name, Pattern(9000, Seed), Spread);
    Vol.AddFile(Docs, u"other.txt", Pattern(10, Seed));
    return Vol.Build();
  }

  void AttachRemovable(std::vector<UINT8> Image) {
    sim::DiskOptions Removable;
    Removable.Removable = TRUE;
    ASSERT_NE(Attach(std::move(Image), Removable), nullptr);
  }

  // A fixed disk holding docs\a.bin, mounted, with the root and that file open.
  void AttachWithFileOpen(EFI_FILE_PROTOCOL **Root, EFI_FILE_PROTOCOL **File) {
    ASSERT_NE(Attach(ImageWith(u"a.bin", 1)), nullptr);
    *Root = OpenRoot();
    ASSERT_NE(*Root, nullptr);
    *File = OpenPath(*Root, u"docs\\a.bin");
    ASSERT_NE(*File, nullptr);
  }

  // Every handle check on a cut-off handle answers Reason; Close succeeds.
  void ExpectCutOff(EFI_FILE_PROTOCOL *File, EFI_STATUS Reason) {
    NTFS_FILE_HANDLE *Handle = HandleOf(File);
    EXPECT_EQ(+Handle->Node, nullptr);
    UINT64 Position = 0;
    EXPECT_EQ(File->GetPosition(File, &Position), Reason);
    EXPECT_EQ(File->SetPosition(File, 0), Reason);
    UINT8 Buffer[256];
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(File->Read(File, &Size, Buffer), Reason);
    Size = sizeof(Buffer);
    EXPECT_EQ(File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Buffer), Reason);
    EFI_FILE_PROTOCOL *Opened = nullptr;
    CHAR16 Name[] = u"docs";
    EXPECT_EQ(File->Open(File, &Opened, Name, EFI_FILE_MODE_READ, 0), Reason);
    EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  }

  // What an invalidated volume holds: nothing learnt from the medium.
  void ExpectDropped(EFI_STATUS Reason) {
    EXPECT_EQ(+Volume->Status, Reason);
    EXPECT_EQ(+Volume->Root, nullptr);
    EXPECT_EQ(+Volume->Nodes.Count, 0u);
    EXPECT_EQ(+Volume->OpenFiles.Count, 0u);
    EXPECT_EQ(+Volume->UpCase, nullptr);
    EXPECT_EQ(+Volume->ControllerName, nullptr);
    EXPECT_EQ(+Volume->LabelValid, 0);
    UINT64 Blocks = 0;
    for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
      EXPECT_EQ(+Block->FirstByte, 0u);
      EXPECT_EQ(+Block->EndByte, 0u);
      Blocks++;
    }
    EXPECT_GE(Blocks, 4u);  // every block is still in place
  }
};

TEST_F(InvalidateTest, LostMediumSeenByAReadCutsOffEveryHandle) {
  const struct {
    const char *Name;
    bool Replace;
    EFI_STATUS Reason;
  } Cases[] = {{"replaced", true, EFI_MEDIA_CHANGED}, {"taken out", false, EFI_NO_MEDIA}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    AttachRemovable(ImageWith(u"old.bin", 1));
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    EFI_FILE_PROTOCOL *Docs = OpenPath(Root, u"docs");
    EFI_FILE_PROTOCOL *File = OpenPath(Root, u"docs\\old.bin");
    ASSERT_NE(File, nullptr);
    ASSERT_EQ(ReadBytes(File, 100).size(), 100u);

    if (Case.Replace) {
      Disk->SwapMedium(ImageWith(u"new.bin", 2));
    } else {
      Disk->RemoveMedium();
    }
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_TRUE(ReadBytes(File, 100, &Status).empty());
    EXPECT_EQ(Status, Case.Reason);
    ExpectDropped(Case.Reason);
    EXPECT_EQ(ControllerName(), "NTFS File System");
    ExpectCutOff(File, Case.Reason);
    ExpectCutOff(Docs, Case.Reason);
    ExpectCutOff(Root, Case.Reason);

    // The next OpenVolume mounts the medium now present.
    if (!Case.Replace) {
      Disk->SwapMedium(ImageWith(u"new.bin", 2));
    }
    Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(+Volume->Status, EFI_SUCCESS);
    EXPECT_EQ(+Volume->MediaId, Disk->Media()->MediaId);
    File = OpenPath(Root, u"docs\\new.bin");
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(ReadBytes(File, 10000), Pattern(9000, 2));
    File->Close(File);
    Root->Close(Root);
    ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  }
}

// Every operation that reads acts on a loss its reads found at its own
// exit: the call answers the loss and every handle is cut off after it.
TEST_F(InvalidateTest, EveryReadingOperationActsOnTheLossAtItsExit) {
  const struct {
    const char *Name;
    std::function<EFI_STATUS(EFI_FILE_PROTOCOL *Root)> Operation;
  } Cases[] = {
      {"Open through an unlisted directory",
       [](EFI_FILE_PROTOCOL *Root) {
         EFI_FILE_PROTOCOL *File = nullptr;
         CHAR16 Path[] = u"docs\\old.bin";
         return Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
       }},
      {"Read of a directory's listing",
       [](EFI_FILE_PROTOCOL *Root) {
         UINT8 Buffer[512];
         UINTN Size = sizeof(Buffer);
         return Root->Read(Root, &Size, Buffer);
       }},
      {"GetInfo of the volume label, read from the device",
       [](EFI_FILE_PROTOCOL *Root) {
         // The mount leaves record 3 in the cluster cache; without it the
         // label's first query reads the device.
         NtfsEmptyCacheBlocks(NtfsHandleFromFile(Root)->Volume);
         UINT8 Buffer[512];
         UINTN Size = sizeof(Buffer);
         return Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, Buffer);
       }},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    AttachRemovable(ImageWith(u"old.bin", 1));
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    Disk->RemoveMedium();
    EXPECT_EQ(Case.Operation(Root), EFI_NO_MEDIA);
    ExpectDropped(EFI_NO_MEDIA);
    ExpectCutOff(Root, EFI_NO_MEDIA);
    Disk->SwapMedium(ImageWith(u"new.bin", 2));
    Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    Root->Close(Root);
    ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  }
}

// A change the device has seen shows in its Media block: OpenVolume drops
// the old volume without a read, while handles are open too.
TEST_F(InvalidateTest, ProbeOfARemovableMediumSeesChangeAndRemoval) {
  AttachRemovable(ImageWith(u"old.bin", 1));
  EFI_FILE_PROTOCOL *First = OpenRoot();
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(ControllerName().find("NTFS File System ["), 0u);

  // Replaced: the old handles answer why, the new medium is mounted.
  Geometry Bigger;
  Bigger.TotalSectors = 2 * 1024 * 1024 * 8;  // 8 GiB
  NtfsFixture NewVol(Bigger);
  NewVol.AddFile(NewVol.Root(), u"new.txt", Pattern(10, 4));
  Disk->SwapMedium(NewVol.Build());
  Disk->ClearReadLog();
  EFI_FILE_PROTOCOL *Second = OpenRoot();
  ASSERT_NE(Second, nullptr);
  ASSERT_FALSE(Disk->ReadLog().empty());
  EXPECT_EQ(Disk->ReadLog().front().MediaId, Disk->Media()->MediaId) << "the old medium is not read";
  EXPECT_EQ(ControllerName(), "NTFS File System [8GB]");
  ExpectCutOff(First, EFI_MEDIA_CHANGED);
  EFI_FILE_PROTOCOL *File = OpenPath(Second, u"new.txt");
  ASSERT_NE(File, nullptr);
  File->Close(File);

  // Taken out: OpenVolume answers EFI_NO_MEDIA and so do the old handles.
  Disk->RemoveMedium();
  EFI_FILE_PROTOCOL *None = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &None), EFI_NO_MEDIA);
  EXPECT_EQ(None, nullptr);
  EXPECT_EQ(+Volume->Root, nullptr);
  EXPECT_EQ(ControllerName(), "NTFS File System");
  ExpectCutOff(Second, EFI_NO_MEDIA);

  // Back in: the next OpenVolume mounts it.
  Disk->SwapMedium(ImageWith(u"again.bin", 3));
  EFI_FILE_PROTOCOL *Third = OpenRoot();
  ASSERT_NE(Third, nullptr);
  File = OpenPath(Third, u"docs\\again.bin");
  ASSERT_NE(File, nullptr);
  File->Close(File);
  Third->Close(Third);
}

TEST_F(InvalidateTest, ProbeWithoutMemoryDropsNothing) {
  sim::DiskOptions Options;
  Options.Removable = TRUE;
  Options.BlockSize = 4096;  // the probe's buffer then comes from the firmware pool
  ASSERT_NE(Attach(ImageWith(u"a.bin", 1), Options), nullptr);
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  NTFS_NODE *RootNode = Volume->Root;
  Root->Close(Root);  // with no handle open, OpenVolume reads sector 0

  Fw.FailAllocation(1);
  EFI_FILE_PROTOCOL *Second = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(+Volume->Root, RootNode);

  Second = OpenRoot();
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(HandleOf(Second)->Node, RootNode);
  EFI_FILE_PROTOCOL *File = OpenPath(Second, u"docs\\a.bin");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(ReadBytes(File, 10000), Pattern(9000, 1));
  File->Close(File);
  Second->Close(Second);
}

// A change the device has not seen: OpenVolume reads sector 0 when no
// handle of the volume is open, and while handles are open every 256th
// time, the calls between reading nothing. A transient device error says
// nothing about the medium: it is that OpenVolume's answer, and nothing is
// cut off. Another boot sector under the same MediaId is another medium.
TEST_F(InvalidateTest, ProbeDropsOnlyForALostOrOtherMedium) {
  constexpr int kProbeInterval = 256;
  AttachRemovable(ImageWith(u"a.bin", 1));
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  NTFS_NODE *RootNode = Volume->Root;
  Root->Close(Root);

  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *Second = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Second), EFI_DEVICE_ERROR);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(+Volume->Status, EFI_SUCCESS);
  EXPECT_EQ(+Volume->Root, RootNode);
  Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"docs\\a.bin");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(ReadBytes(File, 10000), Pattern(9000, 1));
  File->Close(File);

  Disk->Bytes()[0x48] ^= 1;  // the serial number: another volume, same MediaId
  Disk->ClearReadLog();
  for (int I = 1; I < kProbeInterval; I++) {
    Second = OpenRoot();
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(HandleOf(Second)->Node, RootNode);
    Second->Close(Second);
  }
  EXPECT_TRUE(Disk->ReadLog().empty()) << "a read while handles are open";
  Second = OpenRoot();
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(HandleOf(Second)->Node, nullptr);
  ExpectCutOff(Root, EFI_MEDIA_CHANGED);
  Second->Close(Second);

  // With no handle open, the next call reads sector 0 at once.
  Disk->Bytes()[0x48] ^= 1;
  Disk->ClearReadLog();
  Second = OpenRoot();
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(HandleOf(Second)->Node, nullptr);
  ASSERT_GE(Disk->ReadLog().size(), 2u) << "the probe, then the new mount";
  EXPECT_EQ(Disk->ReadLog()[0].Offset, 0u);
  EXPECT_EQ(Disk->ReadLog()[1].Offset, 0u);
  Second->Close(Second);
}

TEST_F(InvalidateTest, DeviceErrorDropsNothing) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_NO_FATAL_FAILURE(AttachWithFileOpen(&Root, &File));
  NTFS_NODE *RootNode = Volume->Root;
  UINT64 Nodes = Volume->Nodes.Count;
  CHAR16 *Name = Volume->ControllerName;

  Disk->FailRead(1, EFI_DEVICE_ERROR);
  EFI_STATUS Status = EFI_SUCCESS;
  ReadBytes(File, 100, &Status);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(+Volume->Status, EFI_SUCCESS);
  EXPECT_EQ(+Volume->Root, RootNode);
  EXPECT_EQ(+Volume->Nodes.Count, Nodes);
  EXPECT_EQ(+Volume->ControllerName, Name);
  EXPECT_EQ(+Volume->OpenFiles.Count, 2u);

  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  std::vector<UINT8> Expected = Pattern(9000, 1);
  Expected.resize(100);
  EXPECT_EQ(ReadBytes(File, 100), Expected);
  File->Close(File);
  Root->Close(Root);
}

TEST_F(InvalidateTest, InvalidatingReleasesTheWholeTreeOnceAndIsRepeatable) {
  NtfsFixture Vol;
  UINT64 A = Vol.AddDirectory(Vol.Root(), u"a");
  UINT64 B = Vol.AddDirectory(A, u"b");
  UINT64 C = Vol.AddDirectory(B, u"c");
  Vol.AddFile(C, u"leaf.txt", Pattern(5));
  Vol.AddFile(A, u"side.txt", Pattern(6));
  ASSERT_NE(Attach(Vol.Build()), nullptr);

  // Created, never mounted: only the status and the label flag change.
  Volume->LabelValid = 1;
  EXPECT_EQ(NtfsInvalidateVolume(Volume, EFI_NO_MEDIA), EFI_SUCCESS);
  ExpectDropped(EFI_NO_MEDIA);

  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  EFI_FILE_PROTOCOL *Leaf = OpenPath(Root, u"a\\b\\c\\leaf.txt");
  EFI_FILE_PROTOCOL *Side = OpenPath(Root, u"a\\side.txt");
  ASSERT_NE(Leaf, nullptr);
  ASSERT_NE(Side, nullptr);
  ASSERT_GE(+Volume->Nodes.Count, 6u);
  ASSERT_NE(+Volume->UpCase, nullptr);

  EXPECT_EQ(NtfsInvalidateVolume(Volume, EFI_MEDIA_CHANGED), EFI_SUCCESS);
  ExpectDropped(EFI_MEDIA_CHANGED);
  EXPECT_EQ(NtfsInvalidateVolume(Volume, EFI_MEDIA_CHANGED), EFI_SUCCESS);
  ExpectDropped(EFI_MEDIA_CHANGED);
  ExpectCutOff(Leaf, EFI_MEDIA_CHANGED);
  ExpectCutOff(Side, EFI_MEDIA_CHANGED);
  ExpectCutOff(Root, EFI_MEDIA_CHANGED);

  // Directories are read from the medium again after a re-mount.
  Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  Leaf = OpenPath(Root, u"a\\b\\c\\leaf.txt");
  ASSERT_NE(Leaf, nullptr);
  EXPECT_EQ(ReadBytes(Leaf, 100), Pattern(5));
  Leaf->Close(Leaf);
  Root->Close(Root);
}

// ---- What a stopped volume keeps -------------------------------------------------

// The firmware blocks alive now, by address and size.
std::vector<std::pair<const void *, UINTN>> LiveBlocksOf(sim::Firmware &Fw) {
  std::vector<std::pair<const void *, UINTN>> Blocks;
  for (const auto &Block : Fw.LiveBlocks()) {
    Blocks.emplace_back(Block.Address, Block.Size);
  }
  std::sort(Blocks.begin(), Blocks.end());
  return Blocks;
}

TEST_F(InvalidateTest, ConnectCyclesLeaveThePoolAsItWas) {
  ASSERT_NE(Attach(ImageWith(u"a.bin", 1)), nullptr);
  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  const auto Before = LiveBlocksOf(Fw);
  for (int Cycle = 0; Cycle < 20; Cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
    Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    ASSERT_NE(Fs, nullptr);
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    EFI_FILE_PROTOCOL *Docs = OpenPath(Root, u"docs");
    ASSERT_NE(Docs, nullptr);
    while (!ReadBytes(Docs, 1024).empty()) {
    }
    EFI_FILE_PROTOCOL *File = OpenPath(Docs, u"a.bin");
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(ReadBytes(File, 10000), Pattern(9000, 1));
    // Cut off while open: its record still goes back at Close.
    EXPECT_EQ(NtfsInvalidateVolume(NtfsVolumeFromFs(Fs), EFI_MEDIA_CHANGED), EFI_SUCCESS);
    for (EFI_FILE_PROTOCOL *Handle : {File, Docs, Root}) {
      EXPECT_EQ(Handle->Close(Handle), EFI_SUCCESS);
    }
    ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
    EXPECT_EQ(LiveBlocksOf(Fw).size(), Before.size());
  }
  EXPECT_EQ(LiveBlocksOf(Fw), Before);
}

// The handles keep their stopped volume's record and pool until the last
// of them is closed; then nothing of it is left.
TEST_F(InvalidateTest, StopCutsOffOpenHandlesWhichKeepTheirVolumeUntilClosed) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_NO_FATAL_FAILURE(AttachWithFileOpen(&Root, &File));
  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  Volume = nullptr;

  auto Pages = [this] {
    size_t Count = 0;
    for (const auto &Block : Fw.LiveBlocks()) {
      Count += Block.Size == NTFS_POOL_PAGE_BYTES;
    }
    return Count;
  };
  EXPECT_GE(Pages(), 1u);
  ExpectCutOff(Root, EFI_NO_MEDIA);
  EXPECT_GE(Pages(), 1u) << "the last handle still lives in the pool";
  ExpectCutOff(File, EFI_NO_MEDIA);
  EXPECT_TRUE(Fw.LiveBlocks().empty()) << Fw.LiveBlocks().size() << " block(s) kept after the last Close";
}

}  // namespace
