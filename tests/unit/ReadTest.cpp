// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read: directory listings, resident data, data in runs (fragmented,
// sparse, past the initialized size, beyond the runs, over 4 GiB).

#include <algorithm>
#include <cstring>

#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;

constexpr UINT32 kCluster = 4096;
constexpr UINT8 kUntouched = 0xCC;

std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(Seed + I * 7 + I / 4093);
  }
  // No zero bytes, so bytes read as zeros stand out.
  std::replace(Bytes.begin(), Bytes.end(), UINT8{0}, UINT8{1});
  return Bytes;
}

class ReadTest : public dirtest::DirTest {
protected:
  // A Read of Size bytes into a buffer prefilled with kUntouched; the
  // buffer keeps its full size, *Got the count the driver reported.
  std::vector<UINT8> Read(EFI_FILE_PROTOCOL *File, UINTN Size, EFI_STATUS *Status, UINTN *Got) {
    std::vector<UINT8> Buffer(Size, kUntouched);
    *Got = Size;
    *Status = File->Read(File, Got, Buffer.data());
    return Buffer;
  }

  // Reads the whole file from the current position in pieces of Piece bytes.
  std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File, UINTN Piece) {
    std::vector<UINT8> All;
    for (;;) {
      EFI_STATUS Status;
      UINTN Got = 0;
      std::vector<UINT8> Bytes = Read(File, Piece, &Status, &Got);
      EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
      if (EFI_ERROR(Status) || Got == 0) {
        return All;
      }
      All.insert(All.end(), Bytes.begin(), Bytes.begin() + Got);
    }
  }

  UINT64 Position(EFI_FILE_PROTOCOL *File) {
    UINT64 At = 0;
    EXPECT_EQ(File->GetPosition(File, &At), EFI_SUCCESS);
    return At;
  }

  // The name in an EFI_FILE_INFO record.
  static std::u16string NameOf(const std::vector<UINT8> &Record) {
    std::u16string Name;
    for (size_t At = SIZE_OF_EFI_FILE_INFO; At + 1 < Record.size(); At += 2) {
      char16_t Unit = static_cast<char16_t>(Record[At] | Record[At + 1] << 8);
      if (Unit == 0) {
        break;
      }
      Name.push_back(Unit);
    }
    return Name;
  }

  std::u16string NextName(EFI_FILE_PROTOCOL *Directory) {
    EFI_STATUS Status;
    UINTN Got = 0;
    std::vector<UINT8> Record = Read(Directory, 1024, &Status, &Got);
    EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    Record.resize(Got);
    return Got == 0 ? u"<end>" : NameOf(Record);
  }

  bool ReadsTouched(UINT64 Offset, UINT64 Length) {
    for (const sim::ReadRecord &Entry : Mounted.Disk->ReadLog()) {
      if (Entry.Offset < Offset + Length && Offset < Entry.Offset + Entry.Size) {
        return true;
      }
    }
    return false;
  }

  // A non-resident file whose $DATA is laid out by Runs; Contents are
  // written through them (sparse runs write nothing).
  UINT64 AddFileWithRuns(NtfsFixture &Vol, const std::u16string &Name, const std::vector<UINT8> &Contents,
                         const std::vector<RunSpec> &Runs) {
    FileOptions Options;
    Options.Form = DataForm::NonResident;
    UINT64 Number = Vol.AddFile(Vol.Root(), Name, Contents, Options);
    Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->Runs = Runs;
    return Number;
  }
};

TEST_F(ReadTest, RequestsAbove32BitsAreRefusedFirst) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"f", Pattern(100, 1));
  Vol.AddDirectory(Vol.Root(), u"d");
  Mount(Vol.Build());

  for (const char16_t *Path : {u"f", u"d"}) {
    SCOPED_TRACE(sim::ToUtf8(Path));
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(Path, &File), EFI_SUCCESS);
    std::vector<UINT8> Buffer(1024);
    UINTN Size = 0x100000000ull;
    EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Size, 0x100000000ull);
    Size = 0xFFFFFFFF;
    EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  }

  // The size test comes before the handle check.
  ASSERT_EQ(Fw.Disconnect(Mounted.Disk->Handle()), EFI_SUCCESS);
  std::vector<UINT8> Buffer(16);
  UINTN Size = 0x100000000ull;
  EXPECT_EQ(Root->Read(Root, &Size, Buffer.data()), EFI_INVALID_PARAMETER);
  Size = Buffer.size();
  EXPECT_EQ(Root->Read(Root, &Size, Buffer.data()), EFI_NO_MEDIA);
}

// Below the root a listing begins with "." and ".." as a FAT directory's
// does; the root has neither.
TEST_F(ReadTest, DirectoryListsToItsEndAndRestartsAtPositionZero) {
  NtfsFixture Vol;
  UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
  for (const char16_t *Name : {u"b.txt", u"c.txt", u"a.txt"}) {
    Vol.AddFile(Docs, Name, Pattern(10, 2));
  }
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Dir = nullptr;
  ASSERT_EQ(Open(u"docs", &Dir), EFI_SUCCESS);

  for (const char16_t *Name : {u".", u"..", u"a.txt", u"b.txt", u"c.txt", u"<end>", u"<end>"}) {
    EXPECT_EQ(NextName(Dir), Name);
  }
  ASSERT_EQ(Dir->SetPosition(Dir, 0), EFI_SUCCESS);
  EXPECT_EQ(NextName(Dir), u".");
  EXPECT_EQ(NextName(Dir), u"..");
  EXPECT_EQ(NextName(Dir), u"a.txt");
  ASSERT_EQ(Root->SetPosition(Root, 0), EFI_SUCCESS);
  for (const dirtest::ListedEntry &Entry : dirtest::ListEntries(Root, nullptr, true)) {
    EXPECT_TRUE(Entry.Name != u"." && Entry.Name != u"..");
  }
}

// "." carries what GetInfo of the directory's handle gives, ".." what GetInfo
// gives for its parent, and opening either name opens that very directory.
TEST_F(ReadTest, DotEntriesShowTheDirectoryAndItsParent) {
  NtfsFixture Vol;
  Times Old;
  Old.Creation = Old.Modification = Old.MftChange = Old.Access = DefaultTime - 1000000000ull;
  DirOptions DocsOptions;
  DocsOptions.Time = Old;
  DocsOptions.Attributes = NTFS_FILE_ATTR_HIDDEN;
  UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs", DocsOptions);
  Vol.AddDirectory(Docs, u"sub");
  Mount(Vol.Build());

  auto InfoOf = [](EFI_FILE_PROTOCOL *Handle) {
    std::vector<UINT8> Info(1024);
    UINTN Size = Info.size();
    EXPECT_EQ(Handle->GetInfo(Handle, &EFI_FILE_INFO_ID, &Size, Info.data()), EFI_SUCCESS);
    Info.resize(Size);
    return Info;
  };
  // A record with its name replaced, Size following.
  auto Renamed = [](std::vector<UINT8> Info, const std::u16string &Name) {
    Info.resize(SIZE_OF_EFI_FILE_INFO);
    for (char16_t Unit : Name + u'\0') {
      Info.push_back(static_cast<UINT8>(Unit));
      Info.push_back(static_cast<UINT8>(Unit >> 8));
    }
    UINT64 Size = Info.size();
    std::memcpy(Info.data(), &Size, sizeof(Size));
    return Info;
  };
  const struct {
    const char16_t *Path;
    const char16_t *Parent;
  } Cases[] = {{u"docs", u""}, {u"docs\\sub", u"docs"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(sim::ToUtf8(Case.Path));
    EFI_FILE_PROTOCOL *Dir = nullptr;
    EFI_FILE_PROTOCOL *Parent = Root;
    ASSERT_EQ(Open(Case.Path, &Dir), EFI_SUCCESS);
    if (Case.Parent[0] != 0) {
      ASSERT_EQ(Open(Case.Parent, &Parent), EFI_SUCCESS);
    }
    std::vector<std::vector<UINT8>> Listed;
    for (int I = 0; I < 2; I++) {
      EFI_STATUS Status;
      UINTN Got = 0;
      Listed.push_back(Read(Dir, 1024, &Status, &Got));
      ASSERT_EQ(Status, EFI_SUCCESS);
      Listed.back().resize(Got);
    }
    EXPECT_EQ(Listed[0], Renamed(InfoOf(Dir), u"."));
    EXPECT_EQ(Listed[1], Renamed(InfoOf(Parent), u".."));

    for (const char16_t *Dot : {u".", u".."}) {
      EFI_FILE_PROTOCOL *Opened = nullptr;
      ASSERT_EQ(Open(Dot, &Opened, Dir), EFI_SUCCESS);
      EXPECT_EQ(dirtest::NodeOf(Opened), dirtest::NodeOf(Dot[1] == 0 ? Dir : Parent));
    }
  }
}

TEST_F(ReadTest, TooSmallBufferReturnsTheSameEntryNextTime) {
  NtfsFixture Vol;
  UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
  Vol.AddFile(Docs, u"first", Pattern(10, 3));
  Vol.AddFile(Docs, u"second", Pattern(10, 3));
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Dir = nullptr;
  ASSERT_EQ(Open(u"docs", &Dir), EFI_SUCCESS);
  const UINTN DotNeeded = SIZE_OF_EFI_FILE_INFO + 2 * 2;
  UINTN DotSize = DotNeeded - 1;
  std::vector<UINT8> Dot(DotNeeded);
  EXPECT_EQ(Dir->Read(Dir, &DotSize, Dot.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(DotSize, DotNeeded);
  EXPECT_EQ(NextName(Dir), u".");
  EXPECT_EQ(NextName(Dir), u"..");

  const UINTN Needed = SIZE_OF_EFI_FILE_INFO + 2 * 6;
  EFI_STATUS Status;
  UINTN Got = 0;
  std::vector<UINT8> Buffer = Read(Dir, Needed - 1, &Status, &Got);
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Got, Needed);
  EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](UINT8 B) { return B == kUntouched; }));

  Buffer = Read(Dir, Needed, &Status, &Got);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got, Needed);
  EXPECT_EQ(NameOf(Buffer), u"first");
  EXPECT_EQ(NextName(Dir), u"second");
}

TEST_F(ReadTest, ReadsStopAtTheEndAndFailPastIt) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"f", Pattern(5000, 4));
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"f", &File), EFI_SUCCESS);

  EFI_STATUS Status;
  UINTN Got = 0;
  Read(File, 4096, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got, 4096u);
  Read(File, 4096, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got, 904u);
  Read(File, 4096, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got, 0u);

  ASSERT_EQ(File->SetPosition(File, 6000), EFI_SUCCESS);
  Read(File, 4096, &Status, &Got);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Got, 0u);
  EXPECT_EQ(Position(File), 6000u);
}

TEST_F(ReadTest, FragmentedFileReadsTheSameInAnyPieces) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents = Pattern(9 * kCluster - 100, 5);
  FileOptions Options;
  Options.Fragments = 3;
  UINT64 Number = Vol.AddFile(Vol.Root(), u"frag", Contents, Options);
  Mount(Vol.Build());
  const std::vector<RunSpec> &Runs = Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->Runs;
  ASSERT_EQ(Runs.size(), 3u);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"frag", &File), EFI_SUCCESS);

  // 3 clusters: every piece ends exactly at the end of a run.
  for (UINTN Piece : {UINTN{3 * kCluster}, UINTN{7}, UINTN{4095}, UINTN{4097}, UINTN{1} << 20}) {
    SCOPED_TRACE(Piece);
    ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(File, Piece) == Contents, true);
  }
}

TEST_F(ReadTest, DeviceErrorKeepsTheBytesAlreadyRead) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents = Pattern(3 * kCluster, 6);
  FileOptions Options;
  Options.Fragments = 3;
  Vol.AddFile(Vol.Root(), u"frag", Contents, Options);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"frag", &File), EFI_SUCCESS);

  Mounted.Disk->FailRead(2, EFI_DEVICE_ERROR);
  EFI_STATUS Status;
  UINTN Got = 0;
  std::vector<UINT8> Bytes = Read(File, Contents.size(), &Status, &Got);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  ASSERT_EQ(Got, kCluster);
  EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.begin() + kCluster, Contents.begin()));
  EXPECT_EQ(Position(File), kCluster);

  Mounted.Disk->ClearFaults();
  std::vector<UINT8> Rest = ReadAll(File, Contents.size());
  EXPECT_TRUE(Rest == std::vector<UINT8>(Contents.begin() + kCluster, Contents.end()));
}

TEST_F(ReadTest, ResidentDataFromAnyPosition) {
  NtfsFixture Vol;
  std::string Text = "hello, resident world";
  Vol.AddFile(Vol.Root(), u"small", std::vector<UINT8>(Text.begin(), Text.end()));
  Mount(Vol.Build());
  ASSERT_EQ(Vol.RecordAt(16).Find(NTFS_ATTR_DATA)->NonResident, false);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"small", &File), EFI_SUCCESS);

  EFI_STATUS Status;
  UINTN Got = 0;
  ASSERT_EQ(File->SetPosition(File, 7), EFI_SUCCESS);
  std::vector<UINT8> Bytes = Read(File, 8, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.begin() + Got), "resident");
  Bytes = Read(File, 100, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.begin() + Got), " world");
  EXPECT_EQ(Bytes[Got], kUntouched);
  Read(File, 100, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got, 0u);
}

TEST_F(ReadTest, ZeroByteReadsInsideFilesSucceed) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"resident", Pattern(20, 7));
  Vol.AddFile(Vol.Root(), u"clusters", Pattern(2 * kCluster, 7));
  Mount(Vol.Build());
  for (const char16_t *Path : {u"resident", u"clusters"}) {
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(Path, &File), EFI_SUCCESS);
    ASSERT_EQ(File->SetPosition(File, 3), EFI_SUCCESS);
    UINTN Size = 0;
    EXPECT_EQ(File->Read(File, &Size, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Size, 0u);
    EXPECT_EQ(Position(File), 3u);
  }
}

// Past the initialized size the disk holds stale bytes; they read as zeros
// and are not read from the device at all.
TEST_F(ReadTest, BytesPastTheInitializedSizeReadAsZerosWithoutDeviceReads) {
  NtfsFixture Vol;
  std::vector<UINT8> OnDisk = Pattern(3 * kCluster, 8);
  FileOptions Options;
  Options.InitializedSize = 5000;
  UINT64 Number = Vol.AddFile(Vol.Root(), u"vdl", OnDisk, Options);
  Mount(Vol.Build());
  UINT64 Start = Vol.ClusterOffset(Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->Runs.at(0).Lcn);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"vdl", &File), EFI_SUCCESS);

  Mounted.Disk->ClearReadLog();
  std::vector<UINT8> Expected(OnDisk.begin(), OnDisk.begin() + 5000);
  Expected.resize(OnDisk.size(), 0);
  EXPECT_TRUE(ReadAll(File, 1 << 20) == Expected);
  EXPECT_FALSE(ReadsTouched(Start + 5000, OnDisk.size() - 5000));

  Mounted.Disk->ClearReadLog();
  ASSERT_EQ(File->SetPosition(File, 2 * kCluster + 10), EFI_SUCCESS);
  EFI_STATUS Status;
  UINTN Got = 0;
  std::vector<UINT8> Bytes = Read(File, 100, &Status, &Got);
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(Got, 100u);
  EXPECT_TRUE(std::all_of(Bytes.begin(), Bytes.end(), [](UINT8 B) { return B == 0; }));
  EXPECT_TRUE(Mounted.Disk->ReadLog().empty());
}

// A sparse run has no offset field and shares the previous run's cluster
// number; its bytes are zeros, never that run's clusters.
TEST_F(ReadTest, SparseRunsReadAsZeros) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents = Pattern(5 * kCluster, 9);
  AddFileWithRuns(Vol, u"holes", Contents, {{300, 2}, {0, 2, true}, {320, 1}});
  Mount(Vol.Build());
  std::vector<UINT8> Expected = Contents;
  std::fill(Expected.begin() + 2 * kCluster, Expected.begin() + 4 * kCluster, 0);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"holes", &File), EFI_SUCCESS);

  EXPECT_TRUE(ReadAll(File, 1 << 20) == Expected);
  ASSERT_EQ(File->SetPosition(File, 3 * kCluster - 50), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(File, 4097) == std::vector<UINT8>(Expected.begin() + 3 * kCluster - 50, Expected.end()));
}

// The runs describe 4 clusters of a 6-cluster file. The second run lies
// just below the first, so a read carried past the last run by cluster
// number would land in the first run's clusters. Data the runs do not cover would have to come from somewhere: the extent
// map is refused at Open, before a single byte is read.
TEST_F(ReadTest, DataBeyondTheRunsFailsOpen) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents = Pattern(4 * kCluster, 10);
  UINT64 Number = AddFileWithRuns(Vol, u"short", Contents, {{310, 2}, {308, 2}});
  Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->RealSize = 6 * kCluster;
  Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->AllocatedSize = 6 * kCluster;
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Open(u"short", &File), EFI_VOLUME_CORRUPTED);
}

// A run list longer than any fixed buffer is decoded whole: every byte of a
// file in 40 scattered runs reads, in one request or in pieces.
TEST_F(ReadTest, LongRunListReadsWhole) {
  NtfsFixture Vol;
  std::vector<RunSpec> Runs;
  for (UINT64 I = 0; I < 40; I++) {
    Runs.push_back({400 + 2 * I * (I % 2 == 0 ? 1 : 100), 1});
  }
  std::vector<UINT8> Contents = Pattern(40 * kCluster, 11);
  AddFileWithRuns(Vol, u"long", Contents, Runs);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"long", &File), EFI_SUCCESS);
  for (UINTN Piece : {Contents.size(), UINTN{kCluster + 3}}) {
    ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(File, Piece) == Contents) << Piece;
  }
}

// Over 4 GiB: the file's clusters are served from a computed pattern.
TEST_F(ReadTest, FileLargerThan4GiBReadsAtAnyPosition) {
  constexpr UINT64 kSize = (5ull << 30) + 123;
  constexpr UINT64 kLcn = (4ull << 30) / kCluster;
  NtfsFixture Vol;
  Vol.AddLargeFile(Vol.Root(), u"huge.bin", kSize, kLcn);
  Mount(Vol.Build());
  const UINT64 Start = kLcn * kCluster;
  auto Byte = [](UINT64 Offset) { return static_cast<UINT8>((Offset >> 3) ^ (Offset >> 29) ^ Offset); };
  Mounted.Disk->SetPattern(Start, (kSize + kCluster - 1) / kCluster * kCluster, [&](UINT64 Offset, UINT8 *Out, UINTN Size) {
    for (UINTN I = 0; I < Size; I++) {
      Out[I] = Byte(Offset + I);
    }
  });
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"huge.bin", &File), EFI_SUCCESS);

  struct Case {
    UINT64 Position;
    UINTN Size;
    UINTN Expected;
  };
  const Case Cases[] = {
      {0, 4096, 4096},
      {(4ull << 30) - 5, 10, 10},  // across the 4 GiB line
      {(4ull << 30) + 4097, 65537, 65537},
      {kSize - 100, 4096, 100},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Position);
    ASSERT_EQ(File->SetPosition(File, C.Position), EFI_SUCCESS);
    EFI_STATUS Status;
    UINTN Got = 0;
    std::vector<UINT8> Bytes = Read(File, C.Size, &Status, &Got);
    ASSERT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    ASSERT_EQ(Got, C.Expected);
    bool Same = true;
    for (UINTN I = 0; I < Got; I++) {
      Same = Same && Bytes[I] == Byte(Start + C.Position + I);
    }
    EXPECT_TRUE(Same);
    EXPECT_EQ(Position(File), C.Position + C.Expected);
  }
  ASSERT_EQ(File->SetPosition(File, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS);
  EXPECT_EQ(Position(File), kSize);
}

}  // namespace

namespace {

// A Pattern's first bytes in an image: where the file holding them starts.
size_t Find(const std::vector<UINT8> &Image, const std::vector<UINT8> &Contents) {
  auto At = std::search(Image.begin(), Image.end(), Contents.begin(), Contents.begin() + 256);
  return At == Image.end() ? SIZE_MAX : static_cast<size_t>(At - Image.begin());
}

}  // namespace

// 2 MiB clusters: index blocks and MFT records a fraction of a cluster, a
// file in fragments; nothing the driver holds grows to a cluster's size.
TEST_F(ReadTest, TwoMiBClustersListAndReadInBoundedMemory) {
  Geometry G(512, 4096);
  NtfsFixture Vol(G);
  DirOptions Blocks;
  Blocks.Form = IndexForm::Blocks;
  UINT64 Many = Vol.AddDirectory(Vol.Root(), u"many", Blocks);
  for (int I = 0; I < 60; I++) {
    std::string Name = "entry " + std::to_string(I) + " with a name long enough to need index blocks";
    Vol.AddFile(Many, std::u16string(Name.begin(), Name.end()), Pattern(10, static_cast<UINT8>(I)));
  }
  FileOptions Spread;
  Spread.Form = DataForm::NonResident;
  Spread.Fragments = 3;
  std::vector<UINT8> Contents = Pattern(5 * 1024 * 1024 + 77, 9);
  Vol.AddFile(Vol.Root(), u"big.bin", Contents, Spread);
  Mount(Vol.Build());
  ASSERT_EQ(+Volume()->ClusterSize, 2u * 1024 * 1024);

  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"big.bin", &File), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(File, 300000) == Contents);
  EFI_FILE_PROTOCOL *Directory = nullptr;
  ASSERT_EQ(Open(u"many", &Directory), EFI_SUCCESS);
  EXPECT_EQ(dirtest::ListedSizes(Directory).size(), 60u);
  EFI_FILE_PROTOCOL *Entry = nullptr;
  ASSERT_EQ(Open(u"many\\entry 59 with a name long enough to need index blocks", &Entry), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Entry, 100) == Pattern(10, 59));
  // The cluster cache is that of 4 KiB clusters, in 4 KiB blocks.
  EXPECT_EQ(+Volume()->CacheBlockSize, 4096u);
  for (const auto &Block : Fw.LiveBlocks()) {
    // but for the volume's 128 KiB $UpCase table and the cache's buffers
    if (Block.Address != Volume()->UpCase && !IsCacheBuffers(Volume(), Block.Address)) {
      EXPECT_LT(Block.Size, 64u * 1024) << "a pool block of " << Block.Size << " bytes";
    }
  }
}

// A volume longer than its device (a truncated image): what lies before the
// device's end reads, a read reaching past it answers EFI_VOLUME_CORRUPTED.
TEST_F(ReadTest, VolumeLargerThanItsDeviceReadsUpToTheEnd) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"small.txt", Pattern(300, 3));
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  std::vector<UINT8> Contents = Pattern(64 * kCluster, 5);
  Vol.AddFile(Vol.Root(), u"cut.bin", Contents, Options);
  std::vector<UINT8> Image = Vol.Build();
  size_t Start = Find(Image, Contents);
  ASSERT_NE(Start, SIZE_MAX);
  const size_t Kept = 10 * kCluster + 512;
  ASSERT_GE(Image.size(), Start + Contents.size());
  Image.resize(Start + Kept);
  Mount(Image);

  EXPECT_LT(NtfsDeviceBytes(Volume()), NtfsVolumeBytes(Volume()));
  std::map<std::u16string, UINT64> Listed = dirtest::ListedSizes(Root);
  EXPECT_EQ(Listed[u"cut.bin"], Contents.size());
  EXPECT_EQ(Listed[u"small.txt"], 300u);
  EFI_FILE_PROTOCOL *Small = nullptr;
  ASSERT_EQ(Open(u"small.txt", &Small), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Small, 100) == Pattern(300, 3));
  EFI_FILE_PROTOCOL *Cut = nullptr;
  ASSERT_EQ(Open(u"cut.bin", &Cut), EFI_SUCCESS);
  EFI_STATUS Status;
  UINTN Got = 0;
  std::vector<UINT8> Head = Read(Cut, Kept, &Status, &Got);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Head.begin(), Head.end(), Contents.begin()));
  Read(Cut, kCluster, &Status, &Got);
  EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Got, 0u);
}
