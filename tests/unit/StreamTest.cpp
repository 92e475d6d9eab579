// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Streams over volumes that have lived: attributes spread over extension
// records behind an $ATTRIBUTE_LIST (the $MFT's own $DATA included), broken
// chains of records, attributes told apart by full type code and name,
// holes, reparse points, and what a sequential read touches.

#include <algorithm>
#include <set>

#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;
using dirtest::NodeOf;

std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(Seed + I * 13 + I / 509);
  }
  std::replace(Bytes.begin(), Bytes.end(), UINT8{0}, UINT8{1});
  return Bytes;
}

class StreamTest : public dirtest::DirTest {
protected:
  std::vector<UINT8> ReadWhole(EFI_FILE_PROTOCOL *File, UINTN Piece) {
    std::vector<UINT8> All;
    for (;;) {
      std::vector<UINT8> Bytes(Piece);
      UINTN Got = Piece;
      EFI_STATUS Status = File->Read(File, &Got, Bytes.data());
      EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
      if (EFI_ERROR(Status) || Got == 0) {
        return All;
      }
      All.insert(All.end(), Bytes.begin(), Bytes.begin() + Got);
    }
  }

  // A non-resident file of Clusters one-cluster runs, each a cluster apart.
  UINT64 AddScattered(NtfsFixture &Vol, const std::u16string &Name, const std::vector<UINT8> &Contents,
                      UINT32 Fragments) {
    FileOptions Options;
    Options.Form = DataForm::NonResident;
    Options.Fragments = Fragments;
    return Vol.AddFile(Vol.Root(), Name, Contents, Options);
  }
};

// A file's $DATA in three records (the base and two extension records),
// with the list resident or itself in clusters, reads whole.
TEST_F(StreamTest, AttributeListJoinsTheRecordsOfAnAttribute) {
  for (bool ListInClusters : {false, true}) {
    SCOPED_TRACE(ListInClusters ? "non-resident list" : "resident list");
    NtfsFixture Vol;
    std::vector<UINT8> Contents = Pattern(12 * Vol.ClusterSize() - 77, 3);
    UINT64 File = AddScattered(Vol, u"spread.bin", Contents, 12);
    SpreadOptions Options;
    Options.ListNonResident = ListInClusters;
    Vol.Spread(File, NTFS_ATTR_DATA, u"", {40, 41}, Options);
    Mount(Vol.Build());

    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(u"spread.bin", &Handle), EFI_SUCCESS);
    EXPECT_EQ(+NodeOf(Handle)->Data.Count, 12u);
    EXPECT_TRUE(ReadWhole(Handle, 5000) == Contents);
    Unmount();
  }
}

// The $MFT's own $DATA continued in an extension record, which lies in the
// part record 0 maps itself: records past that part are found through it.
TEST_F(StreamTest, MftDataContinuedInAnExtensionRecord) {
  Geometry G;
  G.MftRuns = {{16, 4}, {30, 4}, {44, 4}, {58, 4}};  // 16 records of 1 KiB each
  NtfsFixture Vol(G);
  Vol.Spread(NTFS_MFT_RECORD, NTFS_ATTR_DATA, u"", {20});
  std::vector<std::u16string> Names = dirtest::AddFiles(Vol, Vol.Root(), u"f", 40);
  std::vector<UINT8> Image = Vol.Build();
  ASSERT_EQ(Vol.RecordAt(NTFS_MFT_RECORD).Find(NTFS_ATTR_DATA)->Runs.size(), 2u);
  Mount(Image);

  EXPECT_EQ(StreamRuns(Volume()->Mft), JoinedRuns(G.MftRuns));
  EFI_FILE_PROTOCOL *Last = nullptr;
  ASSERT_EQ(Open(Names.back(), &Last), EFI_SUCCESS);
  EXPECT_GT(NodeOf(Last)->Entry.FileReference & NTFS_RECORD_NUMBER_MASK, 48u);
}

// Chains of records that do not hold together: Open refuses the file with
// EFI_VOLUME_CORRUPTED before any of its data is read.
TEST_F(StreamTest, BrokenChainsFailOpen) {
  constexpr UINT64 Extension = 40;
  constexpr UINT64 Other = 41;
  struct Case {
    const char *What;
    std::function<void(NtfsFixture &, UINT64 File, SpreadOptions &)> Break;
  };
  auto EditExtensionEntry = [](std::function<void(ListEntry &)> Edit) {
    return [Edit](std::vector<ListEntry> &Entries) {
      for (ListEntry &E : Entries) {
        if ((E.Reference & NTFS_RECORD_NUMBER_MASK) == Extension) {
          Edit(E);
        }
      }
    };
  };
  const Case Cases[] = {
      {"VCN gap between records", [](NtfsFixture &, UINT64, SpreadOptions &O) { O.LastPieceShift = 1; }},
      {"VCN overlap between records", [](NtfsFixture &, UINT64, SpreadOptions &O) { O.LastPieceShift = -1; }},
      {"extension record of another base",
       [](NtfsFixture &V, UINT64, SpreadOptions &) { V.RecordAt(Extension).BaseReference = V.FileReference(Other); }},
      {"wrong sequence number",
       [&](NtfsFixture &, UINT64, SpreadOptions &O) {
         O.EditList = EditExtensionEntry([](ListEntry &E) { E.Reference += 1ull << 48; });
       }},
      {"record not in use", [](NtfsFixture &V, UINT64, SpreadOptions &) { V.RecordAt(Extension).Flags = 0; }},
      {"list entry pointing at its own base record",
       [&](NtfsFixture &V, UINT64 File, SpreadOptions &O) {
         UINT64 Base = V.FileReference(File);
         O.EditList = EditExtensionEntry([Base](ListEntry &E) { E.Reference = Base; });
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NtfsFixture Vol;
    std::vector<UINT8> Contents = Pattern(6 * Vol.ClusterSize(), 5);
    UINT64 File = AddScattered(Vol, u"broken.bin", Contents, 6);
    Vol.AddFile(Vol.Root(), u"other", {1});
    Vol.AddRecord(Other);
    Vol.AddRecord(Extension);
    SpreadOptions Options;
    C.Break(Vol, File, Options);
    Vol.Spread(File, NTFS_ATTR_DATA, u"", {Extension}, Options);
    std::vector<UINT8> Image = Vol.Build();
    Mount(Image);

    EFI_FILE_PROTOCOL *Handle = nullptr;
    EXPECT_EQ(Open(u"broken.bin", &Handle), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Open(u"other"), EFI_SUCCESS) << "the rest of the volume stays readable";
    Unmount();
  }
}

// A directory's index allocation behind an attribute list lists whole; one
// whose chain breaks lists what its root holds and ends there quietly.
TEST_F(StreamTest, IndexBehindAnAttributeList) {
  for (bool Broken : {false, true}) {
    SCOPED_TRACE(Broken ? "broken chain" : "whole chain");
    NtfsFixture Vol;
    DirOptions Options = dirtest::InBlocks();
    Options.Fragments = 4;
    UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", Options);
    std::vector<std::u16string> Names = dirtest::AddFiles(Vol, Big, u"file-", 80);
    Vol.AddRecord(200).Flags = Broken ? 0 : NTFS_RECORD_IN_USE;
    Vol.Spread(Big, NTFS_ATTR_INDEX_ALLOCATION, u"$I30", {200});
    Mount(Vol.Build());

    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(u"big", &Handle), EFI_SUCCESS);
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    std::vector<std::u16string> Listed = dirtest::ListNames(Handle, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(NodeOf(Handle)->IndexAllocation.Open, Broken ? 0 : 1);
    if (!Broken) {
      std::sort(Listed.begin(), Listed.end());
      std::sort(Names.begin(), Names.end());
      EXPECT_EQ(Listed, Names);
    }
    Unmount();
  }
}

// A file's data is its unnamed $DATA whatever the record holds before it;
// a type whose low byte is 0x80 is not $DATA.
TEST_F(StreamTest, DataIsTheUnnamedDataAttributeByFullTypeCode) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents = Pattern(300, 7);
  UINT64 Named = Vol.AddFile(Vol.Root(), u"named-first", Contents);
  auto &Attributes = Vol.RecordAt(Named).Attributes;
  Attributes.insert(Attributes.begin(), Resident(NTFS_ATTR_DATA, Pattern(50, 99), u"alt"));
  UINT64 Wide = Vol.AddFile(Vol.Root(), u"wide-type", Contents);
  Vol.RecordAt(Wide).Find(NTFS_ATTR_DATA)->Type = 0x180;
  Mount(Vol.Build());

  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"named-first", &Handle), EFI_SUCCESS);
  EXPECT_TRUE(ReadWhole(Handle, 64) == Contents);
  EXPECT_EQ(Open(u"wide-type"), EFI_ACCESS_DENIED);
}

// Holes read as zeros without a device read, wherever they lie.
TEST_F(StreamTest, HolesReadAsZerosWithoutDeviceReads) {
  NtfsFixture Vol;
  const UINT32 C = Vol.ClusterSize();
  std::vector<UINT8> Contents = Pattern(8 * C, 9);
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  Options.Attributes = NTFS_FILE_ATTR_SPARSE;
  UINT64 File = Vol.AddFile(Vol.Root(), u"holes", Contents, Options);
  Vol.RecordAt(File).Find(NTFS_ATTR_DATA)->Runs = {{0, 2, true}, {300, 2}, {0, 1, true}, {310, 1}, {0, 2, true}};
  UINT64 Empty = Vol.AddFile(Vol.Root(), u"all-hole", Pattern(3 * C, 1), Options);
  Vol.RecordAt(Empty).Find(NTFS_ATTR_DATA)->Runs = {{0, 3, true}};
  std::vector<UINT8> Image = Vol.Build();
  Mount(Image);
  std::vector<UINT8> Expected = Contents;
  for (UINT32 Hole : {0u, 1u, 4u, 6u, 7u}) {
    std::fill_n(Expected.begin() + Hole * C, C, 0);
  }

  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"holes", &Handle), EFI_SUCCESS);
  Mounted.Disk->ClearReadLog();
  EXPECT_TRUE(ReadWhole(Handle, 3000) == Expected);
  std::set<UINT64> Clusters;
  for (const sim::ReadRecord &Read : Mounted.Disk->ReadLog()) {
    for (UINT64 At = Read.Offset; At < Read.Offset + Read.Size; At += C) {
      Clusters.insert(At / C);
    }
  }
  EXPECT_EQ(Clusters, (std::set<UINT64>{300, 301, 310}));

  ASSERT_EQ(Open(u"all-hole", &Handle), EFI_SUCCESS);
  Mounted.Disk->ClearReadLog();
  EXPECT_TRUE(ReadWhole(Handle, 1 << 16) == std::vector<UINT8>(3 * C, 0));
  EXPECT_TRUE(Mounted.Disk->ReadLog().empty());
}

// A reparse point over a hole keeps the data elsewhere: Open refuses the
// file rather than give zeros. Over real data the file reads as it is.
TEST_F(StreamTest, ReparsePointOverAHoleIsRefused) {
  NtfsFixture Vol;
  const UINT32 C = Vol.ClusterSize();
  std::vector<UINT8> ReparseData(8 + 16, 0);
  Put32(ReparseData, 0, 0x80000017);
  Put16(ReparseData, 4, 16);
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  UINT64 Placeholder = Vol.AddFile(Vol.Root(), u"placeholder", Pattern(2 * C, 1), Options);
  Vol.RecordAt(Placeholder).Find(NTFS_ATTR_DATA)->Runs = {{0, 2, true}};
  Vol.RecordAt(Placeholder).Attributes.push_back(Resident(NTFS_ATTR_REPARSE_POINT, ReparseData));
  std::vector<UINT8> Contents = Pattern(2 * C, 2);
  UINT64 Real = Vol.AddFile(Vol.Root(), u"real", Contents, Options);
  Vol.RecordAt(Real).Attributes.push_back(Resident(NTFS_ATTR_REPARSE_POINT, ReparseData));
  Mount(Vol.Build());

  EXPECT_EQ(Open(u"placeholder"), EFI_ACCESS_DENIED);
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"real", &Handle), EFI_SUCCESS);
  EXPECT_TRUE(ReadWhole(Handle, 4096) == Contents);
}

// A file in thousands of runs, its $DATA continued in extension records: a
// sequential read touches each of its clusters once, in order, and reads
// no metadata after Open.
TEST_F(StreamTest, SequentialReadTouchesEachClusterOnce) {
  Geometry G(512, 1);
  NtfsFixture Vol(G);
  constexpr UINT32 Runs = 3000;
  std::vector<UINT8> Contents = Pattern(Runs * 512 - 100, 4);
  UINT64 File = AddScattered(Vol, u"fragments.bin", Contents, Runs);
  std::vector<UINT64> Extensions;
  for (UINT64 Number = 40; Number < 80; Number++) {
    Extensions.push_back(Number);
  }
  SpreadOptions Options;
  Options.ListNonResident = true;
  Vol.Spread(File, NTFS_ATTR_DATA, u"", Extensions, Options);
  std::vector<UINT8> Image = Vol.Build();
  std::vector<UINT64> Order;
  Mount(Image);

  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"fragments.bin", &Handle), EFI_SUCCESS);
  const NTFS_STREAM &Data = NodeOf(Handle)->Data;
  ASSERT_EQ(Data.Count, Runs);
  for (UINT32 I = 0; I < Data.Count; I++) {
    for (UINT64 K = 0; K < Data.Extents[I].Clusters; K++) {
      Order.push_back(Data.Extents[I].Lcn + K);
    }
  }
  Mounted.Disk->ClearReadLog();
  EXPECT_TRUE(ReadWhole(Handle, 64 * 1024) == Contents);
  std::vector<UINT64> Touched;
  for (const sim::ReadRecord &Read : Mounted.Disk->ReadLog()) {
    for (UINT64 At = Read.Offset; At < Read.Offset + Read.Size; At += 512) {
      Touched.push_back(At / 512);
    }
  }
  EXPECT_EQ(Touched, Order);
}

// The blocks the driver holds from AllocatePool, by size, but for its
// private pool's pages and the cluster cache's buffers: they are kept while
// the volume is in use, and the cache grows with it.
std::multiset<UINTN> DriverBlocks(sim::Firmware &Fw, const NTFS_VOLUME *Volume) {
  std::multiset<UINTN> Sizes;
  for (const auto &Block : Fw.LiveBlocks()) {
    if (Block.Size != NTFS_POOL_PAGE_BYTES && Block.Size != sizeof(NTFS_POOL_PAGE) &&
        !IsCacheBuffers(Volume, Block.Address)) {
      Sizes.insert(Block.Size);
    }
  }
  return Sizes;
}

// Every directory listed and every file read, each handle closed: what the
// driver holds is what it held after OpenVolume and the volume's case table
// read by the first Open (large extent maps, list copies, record buffers and
// listings all given back).
TEST_F(StreamTest, ListingAndReadingEverythingGivesMemoryBack) {
  NtfsFixture Vol;
  UINT64 Deep = Vol.AddDirectory(Vol.Root(), u"deep", dirtest::InBlocks());
  dirtest::AddFiles(Vol, Deep, u"entry-", 70);
  UINT64 Big = AddScattered(Vol, u"scattered.bin", Pattern(200 * Vol.ClusterSize(), 6), 200);
  Vol.Spread(Big, NTFS_ATTR_DATA, u"", {150, 151, 152});
  AddScattered(Vol, u"plain.bin", Pattern(3 * Vol.ClusterSize(), 8), 3);
  Mount(Vol.Build());
  std::multiset<UINTN> AfterOpenVolume = DriverBlocks(Fw, Volume());
  AfterOpenVolume.insert(NTFS_UPCASE_BYTES);

  std::vector<std::pair<EFI_FILE_PROTOCOL *, std::u16string>> Work = {{Root, u""}};
  size_t Files = 0;
  while (!Work.empty()) {
    auto [Directory, Path] = Work.back();
    Work.pop_back();
    for (;;) {
      std::vector<UINT8> Info(1024);
      UINTN Size = Info.size();
      ASSERT_EQ(Directory->Read(Directory, &Size, Info.data()), EFI_SUCCESS);
      if (Size == 0) {
        break;
      }
      const EFI_FILE_INFO *Entry = reinterpret_cast<const EFI_FILE_INFO *>(Info.data());
      std::u16string Name(reinterpret_cast<const char16_t *>(Info.data() + SIZE_OF_EFI_FILE_INFO));
      Name = Name.c_str();
      if ((Entry->Attribute & EFI_FILE_SYSTEM) != 0 || Name == u"." || Name == u"..") {
        continue;  // the volume's own metadata files; the way back
      }
      EFI_FILE_PROTOCOL *Child = nullptr;
      ASSERT_EQ(Open(Name, &Child, Directory), EFI_SUCCESS) << sim::ToUtf8(Name);
      if ((Entry->Attribute & EFI_FILE_DIRECTORY) != 0) {
        Work.push_back({Child, Path + u"\\" + Name});
      } else {
        EXPECT_EQ(ReadWhole(Child, 1 << 16).size(), Entry->FileSize);
        Files++;
      }
    }
  }
  EXPECT_GE(Files, 72u);
  for (EFI_FILE_PROTOCOL *Handle : Opened) {
    Handle->Close(Handle);
  }
  Opened.clear();
  Root = nullptr;
  EXPECT_EQ(DriverBlocks(Fw, Volume()), AfterOpenVolume);
}

}  // namespace
