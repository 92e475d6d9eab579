// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read-ahead of file data, checked against the simulated disk's read log:
// where windows are read (never past an extent, a hole or the valid data),
// how much random Reads cost, and when window memory goes back.

#include <algorithm>

#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;

constexpr UINT32 kCluster = 4096;
constexpr UINT64 kWindowBlockBytes = NTFS_READ_WINDOW_BLOCK_BYTES;

std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(Seed + I * 13 + I / 4091);
  }
  std::replace(Bytes.begin(), Bytes.end(), UINT8{0}, UINT8{1});
  return Bytes;
}

// A byte range of the disk.
struct Span {
  UINT64 Start;
  UINT64 End;
};

class ReadAheadTest : public dirtest::DirTest {
protected:
  // Mounts a volume holding Contents as the non-resident file "f" and
  // opens it into *File.
  void MountFile(const std::vector<UINT8> &Contents, EFI_FILE_PROTOCOL **File, const sim::DiskOptions &Disk = {}) {
    NtfsFixture Vol;
    FileOptions Options;
    Options.Form = DataForm::NonResident;
    Vol.AddFile(Vol.Root(), u"f", Contents, Options);
    Mount(Vol.Build(), Disk);
    ASSERT_EQ(Open(u"f", File), EFI_SUCCESS);
  }

  // Reads Size bytes at the handle's position; returns what came.
  std::vector<UINT8> Read(EFI_FILE_PROTOCOL *File, UINTN Size, EFI_STATUS *Status) {
    std::vector<UINT8> Buffer(Size);
    *Status = File->Read(File, &Size, Buffer.data());
    Buffer.resize(Size);
    return Buffer;
  }

  std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File, UINTN Piece) {
    std::vector<UINT8> All;
    for (;;) {
      EFI_STATUS Status;
      std::vector<UINT8> Bytes = Read(File, Piece, &Status);
      EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
      if (EFI_ERROR(Status) || Bytes.empty()) {
        return All;
      }
      All.insert(All.end(), Bytes.begin(), Bytes.end());
    }
  }

  UINT64 WindowsLive() {
    std::vector<sim::Firmware::PoolBlock> Blocks = Fw.LiveBlocks();
    return std::count_if(Blocks.begin(), Blocks.end(),
                         [](const sim::Firmware::PoolBlock &B) { return B.Size == kWindowBlockBytes; });
  }

  UINT64 BytesLogged() {
    UINT64 Total = 0;
    for (const sim::ReadRecord &Entry : Mounted.Disk->ReadLog()) {
      Total += Entry.Size;
    }
    return Total;
  }

  // Every logged read lies inside one of Allowed.
  void ExpectReadsWithin(const std::vector<Span> &Allowed) {
    for (const sim::ReadRecord &Entry : Mounted.Disk->ReadLog()) {
      bool Inside = std::any_of(Allowed.begin(), Allowed.end(), [&](const Span &S) {
        return Entry.Offset >= S.Start && Entry.Offset + Entry.Size <= S.End;
      });
      EXPECT_TRUE(Inside) << "read of " << Entry.Size << " bytes at " << Entry.Offset;
      EXPECT_LE(Entry.Size, NTFS_READ_WINDOW_BYTES);
    }
  }
};

// A file of three extents: 100 clusters, a hole of 20, then 200 clusters
// of which only the first part holds valid data. Read whole in small
// pieces of any size, it reads right with a few requests, each inside one
// extent and below the valid size; the window goes back at the end.
TEST_F(ReadAheadTest, SequentialSmallReadsStayInsideExtentsAndValidData) {
  constexpr UINT64 kFirst = 1000, kSecond = 3000;
  constexpr UINT64 kValid = (100 + 20 + 150) * kCluster + 1234;
  std::vector<UINT8> OnDisk = Pattern(320 * kCluster, 3);
  NtfsFixture Vol;
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  Options.InitializedSize = kValid;
  UINT64 Number = Vol.AddFile(Vol.Root(), u"f", OnDisk, Options);
  Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->Runs = {{kFirst, 100}, {0, 20, true}, {kSecond, 200}};
  Mount(Vol.Build());
  std::vector<UINT8> Expected = OnDisk;
  std::fill(Expected.begin() + 100 * kCluster, Expected.begin() + 120 * kCluster, 0);
  std::fill(Expected.begin() + kValid, Expected.end(), 0);
  const std::vector<Span> Allowed = {{Vol.ClusterOffset(kFirst), Vol.ClusterOffset(kFirst + 100)},
                                     {Vol.ClusterOffset(kSecond), Vol.ClusterOffset(kSecond) + kValid - 120 * kCluster}};

  for (UINTN Piece : {UINTN{512}, UINTN{4096}, UINTN{3000}, UINTN{65536}}) {
    SCOPED_TRACE(Piece);
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(u"f", &File), EFI_SUCCESS);
    Mounted.Disk->ClearReadLog();
    EXPECT_TRUE(ReadAll(File, Piece) == Expected);
    ExpectReadsWithin(Allowed);
    EXPECT_LE(Mounted.Disk->ReadLog().size(), 2 * (kValid / NTFS_READ_WINDOW_BYTES) + 20);
    EXPECT_LE(BytesLogged(), kValid - 20 * kCluster);  // nothing read twice
    EXPECT_EQ(WindowsLive(), 0u);                       // the end of the file gave it back
    File->Close(File);
    Opened.pop_back();
  }
}

// Reads at scattered positions, alone or in short runs of neighbours,
// never cost the device more than twice the bytes asked for.
TEST_F(ReadAheadTest, RandomSmallReadsReadAtMostTwiceTheBytes) {
  constexpr UINT64 kClusters = 600;
  std::vector<UINT8> Contents = Pattern(kClusters * kCluster, 5);
  EFI_FILE_PROTOCOL *File = nullptr;
  MountFile(Contents, &File);
  ASSERT_NE(File, nullptr);

  struct Case {
    const char *What;
    UINTN Piece;
    UINT32 Neighbours;  // Reads in a row before the next jump
  };
  const Case Cases[] = {{"single 4 KiB", 4096, 1}, {"single 700 B", 700, 1}, {"pairs of 2 KiB", 2048, 2},
                        {"runs of 5", 4096, 5},     {"runs of 40", 1000, 40}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Mounted.Disk->ClearReadLog();
    UINT64 Asked = 0;
    UINT64 Seed = 12345;
    for (int Jump = 0; Jump < 60; Jump++) {
      Seed = Seed * 6364136223846793005ull + 1442695040888963407ull;
      UINT64 At = (Seed >> 20) % (Contents.size() - C.Neighbours * C.Piece);
      ASSERT_EQ(File->SetPosition(File, At), EFI_SUCCESS);
      for (UINT32 N = 0; N < C.Neighbours; N++) {
        EFI_STATUS Status;
        std::vector<UINT8> Bytes = Read(File, C.Piece, &Status);
        ASSERT_EQ(Status, EFI_SUCCESS);
        ASSERT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Contents.begin() + At + N * C.Piece));
        Asked += Bytes.size();
      }
    }
    EXPECT_LE(BytesLogged(), 2 * Asked);
  }
}

// A Read as large as a window goes straight to the caller: one device
// read per Read, no window memory.
TEST_F(ReadAheadTest, ReadsAsLargeAsAWindowGoStraightToTheCaller) {
  std::vector<UINT8> Contents = Pattern(1000 * kCluster, 7);
  EFI_FILE_PROTOCOL *File = nullptr;
  MountFile(Contents, &File);
  ASSERT_NE(File, nullptr);
  Mounted.Disk->ClearReadLog();
  UINT64 Peak = 0;
  std::vector<UINT8> All;
  for (;;) {
    EFI_STATUS Status;
    std::vector<UINT8> Bytes = Read(File, NTFS_READ_WINDOW_BYTES, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    Peak = std::max(Peak, WindowsLive());
    if (Bytes.empty()) {
      break;
    }
    All.insert(All.end(), Bytes.begin(), Bytes.end());
  }
  EXPECT_TRUE(All == Contents);
  EXPECT_EQ(Peak, 0u);
  EXPECT_EQ(Mounted.Disk->ReadLog().size(), (Contents.size() + NTFS_READ_WINDOW_BYTES - 1) / NTFS_READ_WINDOW_BYTES);
}

// However many handles read, the volume holds at most its few windows;
// they go back at Close and at invalidation.
TEST_F(ReadAheadTest, WindowMemoryIsBoundedAndGivenBack) {
  constexpr int kFiles = 6;
  NtfsFixture Vol;
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  std::vector<std::vector<UINT8>> Contents;
  for (int I = 0; I < kFiles; I++) {
    Contents.push_back(Pattern(200 * kCluster, static_cast<UINT8>(I * 31)));
    Vol.AddFile(Vol.Root(), u"f" + std::u16string(1, u'0' + I), Contents.back(), Options);
  }
  Mount(Vol.Build(), {512, TRUE});
  std::vector<EFI_FILE_PROTOCOL *> Files(kFiles);
  for (int I = 0; I < kFiles; I++) {
    ASSERT_EQ(Open(u"f" + std::u16string(1, u'0' + I), &Files[I]), EFI_SUCCESS);
  }
  // Interleaved sequential reads: every handle keeps wanting a window.
  constexpr UINTN kPiece = 4096;
  for (UINTN At = 0; At < 40 * kPiece; At += kPiece) {
    for (int I = 0; I < kFiles; I++) {
      EFI_STATUS Status;
      std::vector<UINT8> Bytes = Read(Files[I], kPiece, &Status);
      ASSERT_EQ(Status, EFI_SUCCESS);
      ASSERT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Contents[I].begin() + At));
      ASSERT_LE(WindowsLive(), NTFS_READ_WINDOWS_PER_VOLUME);
    }
  }
  EXPECT_EQ(WindowsLive(), NTFS_READ_WINDOWS_PER_VOLUME);

  // Close gives a handle's window back.
  for (int I = 0; I < kFiles; I++) {
    Files[I]->Close(Files[I]);
    Opened.erase(std::find(Opened.begin(), Opened.end(), Files[I]));
  }
  EXPECT_EQ(WindowsLive(), 0u);

  // Invalidation gives back the windows of handles still open.
  for (int I = 0; I < 2; I++) {
    ASSERT_EQ(Open(u"f" + std::u16string(1, u'0' + I), &Files[I]), EFI_SUCCESS);
    for (int N = 0; N < 4; N++) {
      EFI_STATUS Status;
      Read(Files[I], kPiece, &Status);
      ASSERT_EQ(Status, EFI_SUCCESS);
    }
  }
  EXPECT_EQ(WindowsLive(), 2u);
  Mounted.Disk->RemoveMedium();
  EFI_FILE_PROTOCOL *Again = nullptr;
  EXPECT_NE(Mounted.Fs->OpenVolume(Mounted.Fs, &Again), EFI_SUCCESS);
  EXPECT_EQ(WindowsLive(), 0u);
  EFI_STATUS Status;
  Read(Files[0], kPiece, &Status);
  EXPECT_EQ(Status, EFI_NO_MEDIA);
}

// The medium goes while a handle reads through its window: the Read that
// needs the device fails with the medium's status and counts only the
// bytes placed before it; the window goes back and the handle is cut off.
TEST_F(ReadAheadTest, MediaLossMidWindowFailsTheReadThatNeedsTheDevice) {
  std::vector<UINT8> Contents = Pattern(400 * kCluster, 9);
  EFI_FILE_PROTOCOL *File = nullptr;
  MountFile(Contents, &File, {512, TRUE});
  ASSERT_NE(File, nullptr);

  // Two Reads: the second fills a window of 8 KiB from its start on.
  EFI_STATUS Status;
  Read(File, 4096, &Status);
  Read(File, 4096, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(WindowsLive(), 1u);
  Mounted.Disk->RemoveMedium();
  // 4 KiB are still in the window; the Read runs 1 KiB past it.
  std::vector<UINT8> Bytes = Read(File, 5120, &Status);
  EXPECT_EQ(Status, EFI_NO_MEDIA);
  EXPECT_LT(Bytes.size(), 5120u);
  EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Contents.begin() + 8192));
  EXPECT_EQ(WindowsLive(), 0u);
  Read(File, 4096, &Status);
  EXPECT_EQ(Status, EFI_NO_MEDIA);
}

// On a device shorter than its volume, a file whose clusters run past the
// device's end reads in small pieces up to there; only the Read that needs
// bytes past it fails.
TEST_F(ReadAheadTest, WindowsStopAtTheDevicesEnd) {
  std::vector<UINT8> Contents = Pattern(200 * kCluster, 13);
  NtfsFixture Vol;
  FileOptions Options;
  Options.Form = DataForm::NonResident;
  UINT64 Number = Vol.AddFile(Vol.Root(), u"f", Contents, Options);
  std::vector<UINT8> Image = Vol.Build();
  UINT64 Start = Vol.ClusterOffset(Vol.RecordAt(Number).Find(NTFS_ATTR_DATA)->Runs.at(0).Lcn);
  constexpr UINT64 kOnDevice = 150 * kCluster;
  ASSERT_GE(Image.size(), Start + Contents.size());
  Image.resize(Start + kOnDevice);
  Mount(Image);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"f", &File), EFI_SUCCESS);
  UINT64 Got = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Got < kOnDevice) {
    std::vector<UINT8> Bytes = Read(File, 4096, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS) << "at " << Got;
    ASSERT_TRUE(std::equal(Bytes.begin(), Bytes.end(), Contents.begin() + Got));
    Got += Bytes.size();
  }
  Read(File, 4096, &Status);
  EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
}

// The Shell's ls: a directory listed whole, then each of its files opened
// from the root by its path in turn, every handle kept open. Cache misses
// of index blocks and MFT records read runs of clusters, each inside the
// extent it belongs to, so both walks take one request per many clusters
// and at most twice the bytes of the blocks needed; the records of Opens
// far apart are read at most two clusters a request.
TEST_F(ReadAheadTest, ListingsAndOpensReadMetadataInRuns) {
  constexpr int kFiles = 900;
  NtfsFixture Vol;
  DirOptions Options;
  Options.Form = IndexForm::Blocks;
  Options.Fragments = 2;
  UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", Options);
  std::vector<std::u16string> Names;
  for (int I = 0; I < kFiles; I++) {
    std::string Digits = std::to_string(10000 + I).substr(1);
    Names.push_back(u"file-" + std::u16string(Digits.begin(), Digits.end()));
    Vol.AddFile(Big, Names.back(), {static_cast<UINT8>(I)});
  }
  Mount(Vol.Build());
  std::vector<Span> Index, Mft;
  UINT64 IndexClusters = 0;
  for (const RunSpec &Run : Vol.RecordAt(Big).Find(NTFS_ATTR_INDEX_ALLOCATION)->Runs) {
    Index.push_back({Vol.ClusterOffset(Run.Lcn), Vol.ClusterOffset(Run.Lcn + Run.Clusters)});
    IndexClusters += Run.Clusters;
  }
  for (const RunSpec &Run : Vol.MftRuns()) {
    Mft.push_back({Vol.ClusterOffset(Run.Lcn), Vol.ClusterOffset(Run.Lcn + Run.Clusters)});
  }
  std::vector<Span> Metadata = Index;
  Metadata.insert(Metadata.end(), Mft.begin(), Mft.end());
  if (const auto *RootIndex = Vol.RecordAt(Vol.Root()).Find(NTFS_ATTR_INDEX_ALLOCATION)) {
    for (const RunSpec &Run : RootIndex->Runs) {
      Metadata.push_back({Vol.ClusterOffset(Run.Lcn), Vol.ClusterOffset(Run.Lcn + Run.Clusters)});
    }
  }
  ASSERT_GE(IndexClusters, 20u);
  const UINT64 RecordClusters = kFiles * Vol.RecordSize() / kCluster;

  auto OpenAndClose = [&](const std::u16string &Name) {
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(u"big\\" + Name, &File), EFI_SUCCESS);
    File->Close(File);
    Opened.pop_back();
  };
  OpenAndClose(Names[0]);
  Mounted.Disk->ClearReadLog();
  int Scattered = 0;
  for (int I = 97; I < kFiles; I += 97, Scattered++) {
    OpenAndClose(Names[I]);
  }
  ExpectReadsWithin(Metadata);
  for (const sim::ReadRecord &Entry : Mounted.Disk->ReadLog()) {
    auto InIndex = [&](const Span &S) { return Entry.Offset >= S.Start && Entry.Offset < S.End; };
    if (std::none_of(Index.begin(), Index.end(), InIndex)) {
      EXPECT_LE(Entry.Size, 2 * kCluster) << "MFT read at " << Entry.Offset;
    }
  }
  EXPECT_LE(BytesLogged(), Scattered * 8 * kCluster);

  EFI_FILE_PROTOCOL *Directory = nullptr;
  ASSERT_EQ(Open(u"big", &Directory), EFI_SUCCESS);
  NtfsEmptyCacheBlocks(Volume());
  Mounted.Disk->ClearReadLog();
  int Listed = 0;
  for (;;) {
    EFI_STATUS Status;
    std::vector<UINT8> Record = Read(Directory, 1024, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    if (Record.empty()) {
      break;
    }
    Listed++;
  }
  EXPECT_EQ(Listed, kFiles + 2);  // with "." and ".."
  ExpectReadsWithin(Metadata);  // the directory's record and its index
  EXPECT_LE(Mounted.Disk->ReadLog().size(), IndexClusters / 3);
  EXPECT_LE(BytesLogged(), 2 * IndexClusters * kCluster);

  Mounted.Disk->ClearReadLog();
  for (const std::u16string &Name : Names) {
    ASSERT_EQ(Open(u"\\big\\" + Name), EFI_SUCCESS);
  }
  ExpectReadsWithin(Metadata);
  EXPECT_LE(Mounted.Disk->ReadLog().size(), (RecordClusters + IndexClusters) / 8);
  EXPECT_LE(BytesLogged(), 2 * (RecordClusters + IndexClusters + 4) * kCluster);
}

// Without memory for a window, Reads go to the device as they come.
TEST_F(ReadAheadTest, NoMemoryForAWindowOnlyMeansNoReadAhead) {
  std::vector<UINT8> Contents = Pattern(100 * kCluster, 11);
  EFI_FILE_PROTOCOL *File = nullptr;
  MountFile(Contents, &File);
  ASSERT_NE(File, nullptr);
  Mounted.Disk->ClearReadLog();
  Fw.FailAllAllocations(true);
  std::vector<UINT8> All = ReadAll(File, 4096);
  Fw.FailAllAllocations(false);
  EXPECT_TRUE(All == Contents);
  EXPECT_EQ(Mounted.Disk->ReadLog().size(), Contents.size() / 4096);
}

}  // namespace
