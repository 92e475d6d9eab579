// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The index B+ tree: Open's descent to one name and the cursor of a
// listing, over a synthetic tree of three levels with names in every level,
// whole and damaged.

#include <algorithm>
#include <functional>
#include <set>

#include "../../dir/DirectoryInternal.h"
#include "DirTestSupport.h"

using namespace dirtest;

namespace {

constexpr UINT32 kBlockSize = 4096;

// 26 names, at most two per node: the root holds n08 and n17; below each
// an inner node of two names (n02 and n05 under the first); below those the
// leaves of two names (n00 and n01 first).
class IndexTest : public DirTest {
protected:
  void SetUp() override {
    DirOptions Options = InBlocks();
    Options.Fanout = 2;
    Dir = Vol.AddDirectory(Vol.Root(), u"d", Options);
    for (int I = 0; I < 26; I++) {
      std::string Digits = std::to_string(100 + I).substr(1);
      Names.push_back(u"n" + std::u16string(Digits.begin(), Digits.end()));
      Vol.AddFile(Dir, Names.back(), {static_cast<UINT8>(I)});
    }
    Image = Vol.Build();
  }

  // The INDX block holding Name.
  UINT64 BlockOf(const std::u16string &Name) {
    for (UINT64 Index = 0; Index < BlockCount(Vol, Dir); Index++) {
      std::vector<std::u16string> InBlock = BlockNames(ReadBlock(Image, BlockOffset(Vol, Dir, Index), kBlockSize));
      if (std::find(InBlock.begin(), InBlock.end(), Name) != InBlock.end()) {
        return Index;
      }
    }
    ADD_FAILURE() << "no block holds the name";
    return 0;
  }

  // Offset in Block of the subnode VCN of the entry for Name.
  static size_t SubnodeVcnOf(const std::vector<UINT8> &Block, size_t Header, const std::u16string &Name) {
    for (size_t At = Header + Get32(Block, Header);; At += Get16(Block, At + 8)) {
      std::u16string Here;
      for (UINT32 I = 0; I < Block[At + 0x50]; I++) {
        Here.push_back(Get16(Block, At + 0x52 + 2 * I));
      }
      if (Here == Name) {
        return At + Get16(Block, At + 8) - 8;
      }
    }
  }

  // Sets the subnode VCN of Name's entry in INDX block Index.
  void PointBlockEntry(UINT64 Index, const std::u16string &Name, UINT64 Vcn) {
    std::vector<UINT8> Block = ReadBlock(Image, BlockOffset(Vol, Dir, Index), kBlockSize);
    Put64(Block, SubnodeVcnOf(Block, 0x18, Name), Vcn);
    WriteBlock(Image, BlockOffset(Vol, Dir, Index), Block);
  }

  // Sets the subnode VCN of Name's entry in the $INDEX_ROOT.
  void PointRootEntry(const std::u16string &Name, UINT64 Vcn) {
    std::vector<UINT8> Record = Vol.RecordImage(Image, Dir);
    size_t Value = ValueOffset(Record, NTFS_ATTR_INDEX_ROOT);
    std::vector<UINT8> Bytes(8);
    Put64(Bytes, 0, Vcn);
    Vol.PatchRecord(Image, Dir, static_cast<UINT32>(SubnodeVcnOf(Record, Value + 0x10, Name)), Bytes);
  }

  void ClearBitmapBit(UINT64 Index) {
    std::vector<UINT8> Record = Vol.RecordImage(Image, Dir);
    size_t Bits = ValueOffset(Record, NTFS_ATTR_BITMAP) + Index / 8;
    Vol.PatchRecord(Image, Dir, static_cast<UINT32>(Bits), {static_cast<UINT8>(Record[Bits] & ~(1u << (Index % 8)))});
  }

  void DropClusterCache() {
    for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume()->CacheBlocks)) {
      Block->FirstByte = 0;
      Block->EndByte = 0;
    }
  }

  // Device reads inside the directory's index allocation since the log was cleared.
  size_t BlockReads() {
    UINT64 Start = BlockOffset(Vol, Dir, 0);
    UINT64 End = Start + BlockCount(Vol, Dir) * kBlockSize;
    size_t Reads = 0;
    for (const sim::ReadRecord &Read : Mounted.Disk->ReadLog()) {
      Reads += Read.Offset >= Start && Read.Offset < End ? 1 : 0;
    }
    return Reads;
  }

  // Bytes the device returned from the directory's index blocks.
  UINT64 BlockBytes() {
    UINT64 Start = BlockOffset(Vol, Dir, 0);
    UINT64 End = Start + BlockCount(Vol, Dir) * kBlockSize;
    UINT64 Bytes = 0;
    for (const sim::ReadRecord &Read : Mounted.Disk->ReadLog()) {
      Bytes += Read.Offset >= Start && Read.Offset < End ? Read.Size : 0;
    }
    return Bytes;
  }

  EFI_FILE_PROTOCOL *OpenDir() {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    EXPECT_EQ(Open(u"d", &Handle), EFI_SUCCESS);
    return Handle;
  }

  // Fresh cache and read log, then Open of d\Name; the blocks it read go to *Reads.
  EFI_STATUS OpenCold(const std::u16string &Name, size_t *Reads = nullptr) {
    DropClusterCache();
    Mounted.Disk->ClearReadLog();
    EFI_FILE_PROTOCOL *Handle = nullptr;
    EFI_STATUS Status = Open(u"d\\" + Name, &Handle);
    if (Reads != nullptr) {
      *Reads = BlockReads();
    }
    if (Handle != nullptr) {
      Handle->Close(Handle);
      Opened.erase(std::find(Opened.begin(), Opened.end(), Handle));
    }
    return Status;
  }

  NtfsFixture Vol;
  UINT64 Dir = 0;
  std::vector<std::u16string> Names;
  std::vector<UINT8> Image;
};

// ---- Descent -------------------------------------------------------------------

TEST_F(IndexTest, DescentReadsOneBlockPerLevelAndLoadsNothing) {
  ASSERT_EQ(BlockCount(Vol, Dir), 12u);
  Mount(Image);
  ASSERT_NE(OpenDir(), nullptr);
  struct Case {
    const char16_t *Name;
    EFI_STATUS Status;
    size_t Blocks;
  } Cases[] = {
      {u"n08", EFI_SUCCESS, 0},    {u"N17", EFI_SUCCESS, 0},    // in the root
      {u"n05", EFI_SUCCESS, 1},    {u"n20", EFI_SUCCESS, 1},    // in an inner node
      {u"n00", EFI_SUCCESS, 2},    {u"n25", EFI_SUCCESS, 2},    // in a leaf, first and last
      {u"n01x", EFI_NOT_FOUND, 2}, {u"n08a", EFI_NOT_FOUND, 2}, // between two leaves' names
      {u"a", EFI_NOT_FOUND, 2},    {u"z", EFI_NOT_FOUND, 2},    // before and after every name
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(sim::ToUtf8(C.Name));
    size_t Reads = 0;
    EXPECT_EQ(OpenCold(C.Name, &Reads), C.Status);
    EXPECT_EQ(Reads, C.Blocks);
  }
  UINT64 Nodes = Volume()->Nodes.Count;
  EXPECT_EQ(OpenCold(u"n05"), EFI_SUCCESS);
  EXPECT_EQ(+Volume()->Nodes.Count, Nodes) << "a known child is found without a descent";
}

TEST_F(IndexTest, DamagedTreeEndsTheDescentWithNotFound) {
  struct Case {
    const char *What;
    std::function<void()> Damage;
  } Cases[] = {
      {"free block", [this] { ClearBitmapBit(BlockOf(u"n00")); }},
      {"block failing its fixups",
       [this] { Image[BlockOffset(Vol, Dir, BlockOf(u"n00")) + 510] ^= 0xFF; }},
      {"block that is not INDX", [this] { Image[BlockOffset(Vol, Dir, BlockOf(u"n00"))] = 'X'; }},
      {"block naming another VCN",
       [this] {
         UINT64 At = BlockOffset(Vol, Dir, BlockOf(u"n00"));
         std::vector<UINT8> Block = ReadBlock(Image, At, kBlockSize);
         Put64(Block, 0x10, 999);
         WriteBlock(Image, At, Block);
       }},
      {"VCN outside the allocation", [this] { PointRootEntry(u"n08", 1000); }},
      {"VCN past every block number", [this] { PointRootEntry(u"n08", 1ull << 62); }},
      {"cycle", [this] { PointBlockEntry(BlockOf(u"n02"), u"n02", BlockOf(u"n02")); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<UINT8> Whole = Image;
    C.Damage();
    Mount(Image);
    EXPECT_EQ(OpenCold(u"n00"), EFI_NOT_FOUND);
    EXPECT_EQ(OpenCold(u"n08"), EFI_SUCCESS) << "the root is whole";
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    std::vector<std::u16string> Listed = ListNames(OpenDir(), &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(std::count(Listed.begin(), Listed.end(), u"n00"), 0);
    EXPECT_TRUE(std::is_sorted(Listed.begin(), Listed.end())) << "a listing never goes back";
    EXPECT_EQ(std::set<std::u16string>(Listed.begin(), Listed.end()).size(), Listed.size());
    Unmount();
    Image = Whole;
  }
}

// Whatever part of the tree is damaged, Open finds exactly the names the
// listing shows, above the damage and beside it, and no other.
TEST_F(IndexTest, DamagedTreeOpensWhatItListsAndNothingElse) {
  auto VcnOf = [this](const std::u16string &Name) {
    return Get64(ReadBlock(Image, BlockOffset(Vol, Dir, BlockOf(Name)), kBlockSize), 0x10);
  };
  struct Case {
    const char *What;
    std::function<void()> Damage;
    size_t Lost;  // names the damage takes out of the listing
  } Cases[] = {
      {"subnode of a root entry free", [this] { ClearBitmapBit(BlockOf(u"n05")); }, 8},
      {"subnode of an inner entry outside the allocation", [&] { PointBlockEntry(BlockOf(u"n11"), u"n11", 1000); },
       2},
      {"inner node pointing back up the path", [&] { PointBlockEntry(BlockOf(u"n14"), u"n14", VcnOf(u"n14")); }, 2},
      {"two subnodes sharing a block", [&] { PointBlockEntry(BlockOf(u"n14"), u"n14", VcnOf(u"n09")); }, 2},
      {"leaf ending before its end entry",
       [this] {
         UINT64 At = BlockOffset(Vol, Dir, BlockOf(u"n04"));
         std::vector<UINT8> Block = ReadBlock(Image, At, kBlockSize);
         size_t First = 0x18 + Get32(Block, 0x18);
         Put32(Block, 0x18 + 4, static_cast<UINT32>(First + Get16(Block, First + 8) - 0x18));
         WriteBlock(Image, At, Block);
       },
       1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<UINT8> Whole = Image;
    C.Damage();
    Mount(Image);
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    std::vector<std::u16string> Listed = ListNames(OpenDir(), &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    std::set<std::u16string> Shown(Listed.begin(), Listed.end());
    EXPECT_EQ(Shown.size(), Names.size() - C.Lost);
    for (const std::u16string &Name : Names) {
      SCOPED_TRACE(sim::ToUtf8(Name.c_str()));
      EXPECT_EQ(OpenCold(Name), Shown.count(Name) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
    Unmount();
    Image = Whole;
  }
}

TEST_F(IndexTest, DeviceErrorInTheDescentIsTheDevicesStatus) {
  Mount(Image);
  Mounted.Disk->FailReadsAt(BlockOffset(Vol, Dir, BlockOf(u"n00")), kBlockSize, EFI_DEVICE_ERROR);
  EXPECT_EQ(OpenCold(u"n00"), EFI_DEVICE_ERROR);
  Mounted.Disk->ClearFaults();
  EXPECT_EQ(OpenCold(u"n00"), EFI_SUCCESS);
}

// A DOS name that differs from its long name only in case sorts just before
// it; the descent may meet it first, at any level, and must go on to the
// long name.
class DosNameTest : public DirTest {};

TEST_F(DosNameTest, LongNameIsFoundBesideItsDosName) {
  for (UINT32 Fanout : {0u, 1u, 2u}) {
    SCOPED_TRACE("fanout " + std::to_string(Fanout));
    NtfsFixture Vol;
    DirOptions Options;
    Options.Fanout = Fanout;
    if (Fanout != 0) {
      Options.Form = IndexForm::Blocks;
    }
    UINT64 Dir = Vol.AddDirectory(Vol.Root(), u"d", Options);
    std::vector<std::u16string> Names;
    for (int I = 0; I < 12; I++) {
      std::string Digits = std::to_string(100 + I).substr(1);
      std::u16string Upper = u"F" + std::u16string(Digits.begin(), Digits.end()) + u".TXT";
      std::u16string Lower = Upper;
      for (char16_t &Unit : Lower) {
        Unit = Unit >= u'A' && Unit <= u'Z' ? static_cast<char16_t>(Unit + 0x20) : Unit;
      }
      FileOptions WithDosName;
      WithDosName.DosName = Upper;
      Vol.AddFile(Dir, Lower, {static_cast<UINT8>(I)}, WithDosName);
      Names.push_back(Lower);
    }
    Mount(Vol.Build());
    for (const std::u16string &Name : Names) {
      for (const std::u16string &Variant : {Name, u"F" + Name.substr(1), Name.substr(0, 3) + u".TXT"}) {
        EFI_FILE_PROTOCOL *File = nullptr;
        ASSERT_EQ(Open(u"d\\" + Variant, &File), EFI_SUCCESS) << sim::ToUtf8(Variant.c_str());
        EXPECT_EQ(std::u16string(NodeOf(File)->Name), Name);
      }
    }
    EFI_FILE_PROTOCOL *Listing = nullptr;
    ASSERT_EQ(Open(u"d", &Listing), EFI_SUCCESS);
    EXPECT_EQ(ListNames(Listing), Names);
    Unmount();
  }
}

// ---- Cursor --------------------------------------------------------------------

TEST_F(IndexTest, ListingWalksTheTreeInOrderReadingEachBlockOnce) {
  Mount(Image);
  EFI_FILE_PROTOCOL *Handle = OpenDir();
  ASSERT_NE(Handle, nullptr);
  DropClusterCache();
  Mounted.Disk->ClearReadLog();
  EXPECT_EQ(ListNames(Handle), Names);
  // Blocks that follow on the disk come in runs; a block read ahead may
  // be replaced before the walk reaches it and read again, never more than
  // once over.
  EXPECT_LT(BlockReads(), BlockCount(Vol, Dir));
  EXPECT_LE(BlockBytes(), 2 * BlockCount(Vol, Dir) * kBlockSize);
  const NTFS_INDEX_CURSOR *Listing = NtfsHandleFromFile(Handle)->Listing.Cursor;
  EXPECT_EQ(Listing, nullptr) << "the listing's memory went back at its end";
  EXPECT_TRUE(ListNames(Handle).empty()) << "the end stays the end";

  ASSERT_EQ(Handle->SetPosition(Handle, 0), EFI_SUCCESS);
  EXPECT_EQ(ListNames(Handle), Names);
}

TEST_F(IndexTest, HandlesListIndependentlyAndRestart) {
  Mount(Image);
  EFI_FILE_PROTOCOL *A = OpenDir();
  EFI_FILE_PROTOCOL *B = OpenDir();
  ASSERT_TRUE(A != nullptr && B != nullptr);
  std::vector<std::u16string> FromA;
  std::vector<std::u16string> FromB;
  alignas(8) UINT8 Buffer[512];
  auto ReadOne = [&](EFI_FILE_PROTOCOL *Handle, std::vector<std::u16string> &Into) {
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_SUCCESS);
    if (Size != 0) {
      Into.push_back(reinterpret_cast<const char16_t *>(Buffer + SIZE_OF_EFI_FILE_INFO));
    }
  };
  for (int I = 0; I < 60; I++) {
    ReadOne(A, FromA);
    if (I % 2 == 0) {
      ReadOne(B, FromB);
    }
    if (I == 7) {
      ASSERT_EQ(A->SetPosition(A, 0), EFI_SUCCESS);
      FromA.clear();
    }
  }
  EXPECT_EQ(FromA, WithDots(Names));
  EXPECT_EQ(FromB, WithDots(Names));
}

TEST_F(IndexTest, ListingSurvivesTheSweepOfCloseAndCloseMidwayGivesItsMemoryBack) {
  Mount(Image);
  EFI_FILE_PROTOCOL *Handle = OpenDir();
  ASSERT_NE(Handle, nullptr);
  std::vector<std::u16string> Listed;
  alignas(8) UINT8 Buffer[512];
  for (int I = 0; I < 5; I++) {
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_SUCCESS);
    Listed.push_back(reinterpret_cast<const char16_t *>(Buffer + SIZE_OF_EFI_FILE_INFO));
  }
  // Opening and closing every file of d and the root's metadata files makes
  // enough nodes for the sweep of Close.
  for (const std::u16string &Name : Names) {
    EXPECT_EQ(OpenCold(Name), EFI_SUCCESS);
  }
  for (const char16_t *Name : {u"$MFT", u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u"$Bitmap", u"$Boot"}) {
    // $MFT has no $DATA here and is refused; its node is made all the same.
    EFI_FILE_PROTOCOL *File = nullptr;
    std::u16string Path = Name;
    if (!EFI_ERROR(Root->Open(Root, &File, Path.data(), EFI_FILE_MODE_READ, 0))) {
      File->Close(File);
    }
  }
  EXPECT_LE(+Volume()->Nodes.Count, NTFS_IDLE_NODE_LIMIT + 1);
  std::vector<std::u16string> Rest = ListNames(Handle);
  Listed.insert(Listed.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Listed, WithDots(Names));

  size_t LiveBefore = Fw.LiveBlocks().size();
  ASSERT_EQ(Handle->SetPosition(Handle, 0), EFI_SUCCESS);
  for (int I = 0; I < 3; I++) {  // ".", "..", then the first name of the index
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_SUCCESS);
  }
  EXPECT_GT(Fw.LiveBlocks().size(), LiveBefore) << "a listing in progress holds its nodes";
  Handle->Close(Handle);
  Opened.erase(std::find(Opened.begin(), Opened.end(), Handle));
  EXPECT_EQ(Fw.LiveBlocks().size(), LiveBefore);
}

TEST_F(IndexTest, EntryTooLargeForTheBufferComesAgain) {
  Mount(Image);
  EFI_FILE_PROTOCOL *Handle = OpenDir();
  ASSERT_NE(Handle, nullptr);
  const UINTN Needed = SIZE_OF_EFI_FILE_INFO + 4 * sizeof(CHAR16);  // "n00" and its terminator
  alignas(8) UINT8 Buffer[512];
  for (int Dot = 0; Dot < 2; Dot++) {
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_SUCCESS);
  }
  UINTN Size = Needed - 1;
  EXPECT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  Size = 0;
  EXPECT_EQ(Handle->Read(Handle, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ListNames(Handle), Names);
}

}  // namespace
