// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Mounting a volume through OpenVolume: the root node, the $MFT runs, the
// refusals of damaged system records, geometries, the controller name, and
// re-mounting a replaced medium.

#include <functional>

#include "VolumeTesting.h"

using namespace ntfsfix;

namespace {

// Changes the type code of the first attribute of type From in a plain
// record, which hides it from a search for From.
void RetypeAttribute(std::vector<UINT8> &Record, UINT8 From, UINT8 To) {
  // The 16-bit value at 0x14 is the offset of the first attribute. Each attribute starts with its
  // type and has its full length at +4, which leads to the next one; a type byte of 0xFF is the
  // end marker. The At + 8 bound keeps both fields inside the record.
  size_t At = Get16(Record, 0x14);
  while (At + 8 <= Record.size() && Record[At] != 0xFF) {
    if (Record[At] == From) {
      // Only the low byte of the type changes. Length and contents stay, so a walk still steps
      // over the attribute and finds those behind it.
      Record[At] = To;
      return;
    }
    At += Get32(Record, At + 4);
  }
  FAIL() << "no attribute " << int(From);
}

// Shortens the first run of the first non-resident $DATA in a plain record
// to one cluster.
void CutFirstDataRun(std::vector<UINT8> &Record) {
  size_t At = Get16(Record, 0x14);
  while (At + 8 <= Record.size() && Record[At] != NTFS_ATTR_DATA) {
    At += Get32(Record, At + 4);
  }
  // The 0x40 bytes of a non-resident attribute header have to lie inside the record before its
  // fields are used.
  ASSERT_LT(At + 0x40, Record.size());
  // The 16-bit field at +0x20 gives the offset of the run list from the attribute's start. The low
  // four bits of a run's first byte say how many bytes its length takes, and the length follows in
  // little-endian order.
  size_t Runs = At + Get16(Record, At + 0x20);
  UINT32 LengthBytes = Record[Runs] & 0x0F;
  ASSERT_GE(LengthBytes, 1u);
  // The length keeps its width so that the run's cluster offset and the runs behind it stay where
  // they are. A two-byte length of 40 01, which is 320 clusters, becomes 01 00.
  Record[Runs + 1] = 1;
  for (UINT32 I = 2; I <= LengthBytes; I++) {
    Record[Runs + I] = 0;
  }
}

// Replaces the name in record 0's $FILE_NAME. The first 0x42 bytes are fixed fields, with the
// name's length in UTF-16 units at 0x40, and the units follow in little-endian order. "$mft" gives
// a length of 4 and a value of 0x42 + 8 = 0x4A bytes. It changes the fixture's description, so it
// has to run before Build.
void SetMftName(NtfsFixture &Vol, const std::u16string &Name) {
  std::vector<UINT8> &Value = Vol.RecordAt(NTFS_MFT_RECORD).Find(NTFS_ATTR_FILE_NAME)->Value;
  Value.resize(0x42);
  Value[0x40] = static_cast<UINT8>(Name.size());
  for (char16_t Unit : Name) {
    Value.push_back(static_cast<UINT8>(Unit));
    Value.push_back(static_cast<UINT8>(Unit >> 8));
  }
}

class MountTest : public VolumeTest {};

TEST_F(MountTest, FirstOpenVolumeMountsTheRootFromRecordFive) {
  Geometry Small;
  Small.SystemEntries = false;  // a root small enough for $INDEX_ROOT alone
  NtfsFixture Vol(Small);
  Vol.AddFile(Vol.Root(), u"a.txt", Pattern(100));
  Vol.RecordAt(NTFS_ROOT_RECORD).Sequence = 9;  // the root's entry says 5 whatever the record has
  std::vector<UINT8> Image = Vol.Build();
  ASSERT_NE(Attach(Image), nullptr);
  // Attaching alone mounts nothing: there is no root node before the first OpenVolume. The unary
  // plus makes a temporary of the member, so the macro, which takes its arguments by reference,
  // binds to a copy; small integers become int on the way.
  EXPECT_EQ(+Volume->Root, nullptr);
  EXPECT_EQ(+Volume->ReadOnly, 0);

  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  NTFS_NODE *Node = Volume->Root;
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(HandleOf(Root)->Node, Node);
  EXPECT_EQ(NtfsNodeList(&Volume->Nodes).First(), Node);
  EXPECT_EQ(+Volume->Nodes.Count, 1u);
  EXPECT_EQ(+Volume->Status, EFI_SUCCESS);
  EXPECT_EQ(+Volume->ReadOnly, 1);
  EXPECT_EQ(+Volume->VolumeSize, Vol.Geo().BytesPerSector * Volume->DataSectors);

  EXPECT_EQ(+Node->IsRoot, 1);
  EXPECT_EQ(+Node->Parent, nullptr);
  EXPECT_EQ(+Node->Name[0], 0);
  // The upper 16 bits are the sequence number and the lower 48 the record number, so this is
  // record 5 with sequence 5, not the 9 set above.
  EXPECT_EQ(+Node->Entry.FileReference, 0x0005000000000005ull);
  // The key is 0x42 = 66 fixed bytes plus 2 for the one-unit name, 68 in all. With the 16-byte
  // entry header that makes 84, rounded up to a multiple of 8: 88.
  EXPECT_EQ(+Node->Entry.EntryLength, 88);
  EXPECT_EQ(+Node->Entry.KeyLength, 68);
  EXPECT_EQ(+Node->Entry.ParentReference, 0x0005000000000005ull);
  // The node marks a directory with the EFI attribute bit and leaves the NTFS bit clear, so code
  // that tests the NTFS bit on this entry would take the root for a file.
  EXPECT_EQ(+Node->Entry.FileAttributes & NTFS_FILE_ATTR_DIRECTORY, 0u);
  EXPECT_NE(+Node->Entry.FileAttributes & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(+Node->Entry.RealSize, 0u);
  EXPECT_EQ(+Node->Entry.NameLength, 1);  // "."
  EXPECT_EQ(+Node->Entry.FirstNameUnit, u'.');
  // A small root holds every entry in $INDEX_ROOT.
  EXPECT_FALSE(Node->IndexAllocation.Open);
  EXPECT_TRUE(StreamRuns(Volume->Mft) == JoinedRuns(Vol.MftRuns()));

  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"a.txt");
  ASSERT_NE(File, nullptr);
  // Asking for 200 bytes of a 100-byte file also checks that the read ends at the file's size.
  EXPECT_EQ(ReadBytes(File, 200), Pattern(100));
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
}

TEST_F(MountTest, RootWithIndexBlocksKeepsTheirRuns) {
  NtfsFixture Vol;
  for (int I = 0; I < 60; I++) {
    // The two letters keep the names distinct: I = 0 gives "Aa", I = 27 gives "Bb" and I = 59
    // gives "Hc". An entry with such a 24-unit name takes 16 + 66 + 48 = 130 bytes, rounded to
    // 136, so 60 of them need 8160 bytes, which no $INDEX_ROOT in a 1024- or 4096-byte record can
    // hold.
    Vol.AddFile(Vol.Root(), u"file-with-a-long-name-" + std::u16string(1, u'A' + I % 26) + std::u16string(1, u'a' + I / 26),
                {});
  }
  std::vector<UINT8> Image = Vol.Build();
  ASSERT_NE(Attach(Image), nullptr);
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);

  NTFS_NODE *Node = Volume->Root;
  EXPECT_TRUE(Node->IndexAllocation.Open);
  EXPECT_EQ(+Node->IndexBlockSize, Vol.Geo().IndexBlockSize);
  EXPECT_TRUE(StreamRuns(Node->IndexAllocation) ==
              JoinedRuns(Vol.RecordAt(NTFS_ROOT_RECORD).Find(NTFS_ATTR_INDEX_ALLOCATION)->Runs));
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
}

TEST_F(MountTest, LaterOpenVolumeOnAFixedDiskReusesTheRootWithoutReading) {
  NtfsFixture Vol;
  ASSERT_NE(Attach(Vol.Build()), nullptr);
  EFI_FILE_PROTOCOL *First = OpenRoot();
  ASSERT_NE(First, nullptr);
  NTFS_NODE *Root = Volume->Root;
  CHAR16 *Name = Volume->ControllerName;
  ASSERT_NE(Name, nullptr);

  // Emptied after the first mount, so the check for an empty log below covers the second
  // OpenVolume alone.
  Disk->ClearReadLog();
  EFI_FILE_PROTOCOL *Second = OpenRoot();
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(First, Second);
  EXPECT_EQ(+Volume->Root, Root);
  EXPECT_EQ(HandleOf(Second)->Node, Root);
  // Both handles share the one root node, which counts them, while the volume's list holds each
  // handle separately.
  EXPECT_EQ(+Root->OpenCount, 2);
  EXPECT_EQ(+Volume->OpenFiles.Count, 2u);
  EXPECT_EQ(+Volume->ControllerName, Name);
  EXPECT_TRUE(Disk->ReadLog().empty());

  EXPECT_EQ(First->Close(First), EFI_SUCCESS);
  EXPECT_EQ(Second->Close(Second), EFI_SUCCESS);
  EXPECT_EQ(+Root->OpenCount, 0);
  EXPECT_EQ(+Volume->Root, Root);  // the root stays until the volume is dropped
}

// One way of damaging a volume. Either hook may be empty and is then skipped. Damage changes the
// description that Build turns into an image; DamageImage changes the finished bytes, for damage
// that must not pass through Build.
struct Refusal {
  const char *Name;
  std::function<void(NtfsFixture &)> Damage;                              // before Build
  std::function<void(NtfsFixture &, std::vector<UINT8> &)> DamageImage;  // after Build
};

TEST_F(MountTest, DamagedSystemRecordsAreRefused) {
  // Each case breaks one thing in record 0 or record 5. The fixup case writes at byte 510, the end
  // of the record's first 512 bytes, where the update sequence number is kept; a value that
  // differs from it marks a torn write. The $FILE_NAME cases show that the name must match "$MFT"
  // in case and length and sit in a plain resident attribute.
  const Refusal Cases[] = {
      {"record 0 without FILE",
       [](NtfsFixture &Vol) { Vol.RecordAt(NTFS_MFT_RECORD).Patch = [](std::vector<UINT8> &R) { R[0] = 'B'; }; },
       nullptr},
      {"record 0 failing its fixups", nullptr,
       [](NtfsFixture &Vol, std::vector<UINT8> &Image) { Vol.PatchRecord(Image, NTFS_MFT_RECORD, 510, {0x12, 0x34}); }},
      {"$MFT in other letter case", [](NtfsFixture &Vol) { SetMftName(Vol, u"$mft"); }, nullptr},
      {"$MFT with a longer name", [](NtfsFixture &Vol) { SetMftName(Vol, u"$MFTX"); }, nullptr},
      {"$MFT with a shorter name", [](NtfsFixture &Vol) { SetMftName(Vol, u"$MF"); }, nullptr},
      {"record 0 $FILE_NAME flagged",
       [](NtfsFixture &Vol) { Vol.RecordAt(NTFS_MFT_RECORD).Find(NTFS_ATTR_FILE_NAME)->Flags = 1; }, nullptr},
      {"record 0 $FILE_NAME non-resident",
       [](NtfsFixture &Vol) { Vol.RecordAt(NTFS_MFT_RECORD).Find(NTFS_ATTR_FILE_NAME)->NonResident = true; },
       nullptr},
      {"record 0 without $DATA",
       [](NtfsFixture &Vol) {
         // 0x82 still sorts between $DATA (0x80) and the index types from 0x90 on, so the
         // attributes stay in ascending order and only the search for $DATA fails.
         Vol.RecordAt(NTFS_MFT_RECORD).Patch = [](std::vector<UINT8> &R) { RetypeAttribute(R, NTFS_ATTR_DATA, 0x82); };
       },
       nullptr},
      {"record 5 without $FILE_NAME",
       [](NtfsFixture &Vol) {
         Vol.RecordAt(NTFS_ROOT_RECORD).Patch = [](std::vector<UINT8> &R) {
           RetypeAttribute(R, NTFS_ATTR_FILE_NAME, 0x31);
         };
       },
       nullptr},
      {"$MFT runs ending before record 5",
       [](NtfsFixture &Vol) { Vol.RecordAt(NTFS_MFT_RECORD).Patch = CutFirstDataRun; }, nullptr},
      {"record 5 not a FILE record",
       [](NtfsFixture &Vol) { Vol.RecordAt(NTFS_ROOT_RECORD).Patch = [](std::vector<UINT8> &R) { R[1] = 0; }; },
       nullptr},
  };
  for (const Refusal &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NtfsFixture Vol;
    if (Case.Damage) {
      Case.Damage(Vol);
    }
    std::vector<UINT8> Image = Vol.Build();
    if (Case.DamageImage) {
      Case.DamageImage(Vol, Image);
    }
    ASSERT_NE(Attach(Image), nullptr);
    for (int Attempt = 0; Attempt < 2; Attempt++) {  // a failed mount is tried afresh
      EFI_FILE_PROTOCOL *Root = nullptr;
      EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_NOT_FOUND);
      EXPECT_EQ(Root, nullptr);
      // A refused mount has to leave the volume as it was after Attach, with no node, handle or
      // name, or the second attempt would start from the remains of the first.
      EXPECT_EQ(+Volume->Root, nullptr);
      EXPECT_EQ(+Volume->Nodes.Count, 0u);
      EXPECT_EQ(+Volume->OpenFiles.Count, 0u);
      EXPECT_EQ(+Volume->ControllerName, nullptr);
      EXPECT_EQ(+Volume->Status, EFI_SUCCESS);  // the boot sector was accepted
    }
  }
}

// The first test mounts the same geometry with one file in the root, so it is the index without
// any entry that gets refused here.
TEST_F(MountTest, RootWithoutAnyIndexIsRefused) {
  Geometry Bare;
  Bare.SystemEntries = false;  // an empty $INDEX_ROOT and no index blocks
  NtfsFixture Vol(Bare);
  ASSERT_NE(Attach(Vol.Build()), nullptr);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_NOT_FOUND);
  EXPECT_EQ(+Volume->Root, nullptr);
}

// One row of the geometry table. A RecordSize of 0 leaves the size to the fixture, which is why
// the test compares with Vol.RecordSize() and not with the row.
struct GeometryCase {
  const char *Name;
  UINT16 BytesPerSector;
  UINT8 SectorsPerCluster;
  UINT32 RecordSize;
};

TEST_F(MountTest, MountsAndReadsAcrossGeometries) {
  const GeometryCase Cases[] = {
      {"512-byte clusters, record 0 over two clusters", 512, 1, 0},
      {"4096-byte records on 512-byte clusters", 512, 1, 4096},
      {"4096-byte clusters", 512, 8, 0},
      {"2048-byte sectors", 2048, 2, 0},
      {"4096-byte sectors", 4096, 1, 0},
      {"64 KiB clusters", 512, 128, 0},
  };
  for (const GeometryCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Geometry G;
    G.BytesPerSector = Case.BytesPerSector;
    G.SectorsPerCluster = Case.SectorsPerCluster;
    G.RecordSize = Case.RecordSize;
    NtfsFixture Vol(G);
    UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
    FileOptions Spread;
    // Non-resident data makes the read go through the cluster arithmetic of each geometry: the
    // 20000 bytes take 40 clusters of 512 bytes but only one of 64 KiB.
    Spread.Form = DataForm::NonResident;
    Vol.AddFile(Docs, u"data.bin", Pattern(20000, 3), Spread);
    ASSERT_NE(Attach(Vol.Build()), nullptr);
    EXPECT_EQ(+Volume->RecordSize, Vol.RecordSize());
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    EFI_FILE_PROTOCOL *File = OpenPath(Root, u"docs\\data.bin");
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(ReadBytes(File, 30000), Pattern(20000, 3));
    File->Close(File);
    Root->Close(Root);
  }
}

TEST(UintToStringTest, WritesDecimalDigitsWithoutLeadingZeros) {
  const struct {
    UINT64 Value;
    const char *Text;
  } Cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {465, "465"}, {18446744073709551615ull, "18446744073709551615"}};
  for (const auto &Case : Cases) {
    // The largest 64-bit value has 20 digits, so 21 units with the terminator are enough. The
    // returned pointer must be the buffer itself, which means the digits start at its first unit.
    CHAR16 Text[24];
    EXPECT_EQ(NtfsUintToString(Case.Value, Text), Text);
    EXPECT_EQ(sim::ToUtf8(Text), Case.Text);
  }
}

// The size is cut down to a whole number of the largest unit that gives at least 1. 2047 sectors
// are 1048064 bytes or 1023.5 KiB and show as 1023KB; one sector more makes exactly 1 MiB and
// moves to the next unit.
TEST_F(MountTest, ControllerNameShowsTheSizeInItsUnit) {
  const struct {
    UINT64 Sectors;  // of 512 bytes, one sector per cluster
    const char *Name;
  } Cases[] = {
      {1800, "NTFS File System [900KB]"},
      {2047, "NTFS File System [1023KB]"},  // 1 MiB less one sector
      {2048, "NTFS File System [1MB]"},
      {2097151, "NTFS File System [1023MB]"},  // 1 GiB less one sector
      {2097152, "NTFS File System [1GB]"},
      {976682598, "NTFS File System [465GB]"},  // 465.7 GiB
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Geometry G;
    G.SectorsPerCluster = 1;
    G.TotalSectors = Case.Sectors;
    NtfsFixture Vol(G);
    ASSERT_NE(Attach(Vol.Build()), nullptr);
    // The size joins the name in OpenVolume; until then the plain name is reported.
    EXPECT_EQ(ControllerName(), "NTFS File System");
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(+Volume->VolumeSize, Case.Sectors * 512);
    EXPECT_EQ(ControllerName(), Case.Name);
    Root->Close(Root);
  }
}

TEST_F(MountTest, ControllerNameWithoutMemoryFailsOpenVolumeUntilItCanBeBuilt) {
  NtfsFixture Vol;
  ASSERT_NE(Attach(Vol.Build()), nullptr);
  // The mount itself is served from the private pool and the cache; the
  // name is the first block OpenVolume asks the firmware for.
  Fw.FailAllocation(1);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Root, nullptr);
  // The failure comes after the records were read, yet the caller gets no handle and none stays on
  // the volume's list.
  EXPECT_EQ(+Volume->OpenFiles.Count, 0u);
  EXPECT_EQ(+Volume->ControllerName, nullptr);
  EXPECT_EQ(ControllerName(), "NTFS File System");

  // Only one allocation was set to fail, so this call can build the name and succeed.
  Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  EXPECT_NE(+Volume->ControllerName, nullptr);
  Root->Close(Root);
}

// Goes from 512-byte to 64 KiB clusters on the same volume object. Buffers sized for the first
// medium would be too small for the second, so the new mount has to enlarge them before it reads.
TEST_F(MountTest, ReplacedMediumWithLargerClustersIsMountedWithGrownBuffers) {
  Geometry Small;
  Small.SectorsPerCluster = 1;
  NtfsFixture Old(Small);
  Old.AddFile(Old.Root(), u"old.txt", Pattern(10));
  Geometry Large;
  Large.SectorsPerCluster = 128;
  NtfsFixture New(Large);
  FileOptions Spread;
  Spread.Form = DataForm::NonResident;
  Spread.Fragments = 2;
  New.AddFile(New.Root(), u"new.bin", Pattern(200000, 5), Spread);
  std::vector<UINT8> NewImage = New.Build();

  sim::DiskOptions Removable;
  Removable.Removable = TRUE;
  ASSERT_NE(Attach(Old.Build(), Removable), nullptr);
  EFI_FILE_PROTOCOL *OldRoot = OpenRoot();
  ASSERT_NE(OldRoot, nullptr);
  EXPECT_EQ(+Volume->RecordBufferSize, 4096u);

  Disk->SwapMedium(NewImage);
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  ASSERT_NE(Root, nullptr);
  EXPECT_EQ(+Volume->ClusterSize, 65536u);
  EXPECT_GE(+Volume->RecordBufferSize, 2u * 65536u);
  EXPECT_GE(+Volume->CacheClusterSize, 65536u);
  // A cache block either is empty or holds one whole cluster of the new size. A range of 512 bytes
  // would be left over from the old medium and could serve its data as the new one's.
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->CacheBlocks)) {
    UINT64 Held = Block->EndByte - Block->FirstByte;
    EXPECT_TRUE(Held == 0 || Held == 65536u) << Held;
  }
  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"new.bin");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(ReadBytes(File, 300000), Pattern(200000, 5));

  UINT64 Position = 0;
  // A handle from the old medium reports the change even for a call that needs no disk access, but
  // Close still succeeds, since the caller has no other way to give the handle back.
  EXPECT_EQ(OldRoot->GetPosition(OldRoot, &Position), EFI_MEDIA_CHANGED);
  EXPECT_EQ(OldRoot->Close(OldRoot), EFI_SUCCESS);
  File->Close(File);
  Root->Close(Root);
}

TEST_F(MountTest, RootIsADirectoryWhateverItsNameSays) {
  const struct {
    const char *Name;
    UINT32 Set;
    UINT32 Clear;
    UINT8 Namespace;
  } Cases[] = {
      {"compressed", NTFS_FILE_ATTR_COMPRESSED, 0, 3},
      {"encrypted", NTFS_FILE_ATTR_ENCRYPTED, 0, 3},
      {"DOS name space", 0, 0, NTFS_NAMESPACE_DOS},
      {"directory bit missing", 0, NTFS_FILE_ATTR_DIRECTORY, 3},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NtfsFixture Vol;
    Vol.AddFile(Vol.Root(), u"a.txt", Pattern(100));
    std::vector<UINT8> &Value = Vol.RecordAt(NTFS_ROOT_RECORD).Find(NTFS_ATTR_FILE_NAME)->Value;
    // Offset 0x38 of a $FILE_NAME value holds the file attributes, 0x30 the real size and 0x41 the
    // name space. Bits are set first and cleared after, so Clear would win if a row named the same
    // bit in both.
    Put32(Value, 0x38, (Get32(Value, 0x38) | Case.Set) & ~Case.Clear);
    // A size other than 0 makes the RealSize check below meaningful: the node must report 0 and
    // not copy this value.
    Put64(Value, 0x30, 4096);
    Value[0x41] = Case.Namespace;
    ASSERT_NE(Attach(Vol.Build()), nullptr);
    EFI_FILE_PROTOCOL *Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
    NTFS_NODE *Node = Volume->Root;
    EXPECT_TRUE(NtfsNodeIsDirectory(Node));
    EXPECT_EQ(+Node->Entry.FileAttributes & NTFS_FILE_ATTR_DIRECTORY, 0u);
    EXPECT_EQ(+Node->Entry.RealSize, 0u);
    UINT64 Position = 0;
    // Directories have no byte position to report, so this status shows that the handle itself is
    // treated as a directory.
    EXPECT_EQ(Root->GetPosition(Root, &Position), EFI_UNSUPPORTED);
    EFI_FILE_PROTOCOL *File = OpenPath(Root, u"a.txt");
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(ReadBytes(File, 200), Pattern(100));
    File->Close(File);
    Root->Close(Root);
  }
}

}  // namespace
