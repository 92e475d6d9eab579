// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Directory listing: which entries are shown and how, which index blocks
// are read, how far each walk may go, and the release of nodes.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "../../dir/DirectoryInternal.h"
#include "DirTestSupport.h"
#include "HostileVolume.h"

using namespace dirtest;

namespace {

using NameSet = std::multiset<std::u16string>;

NameSet Without(const std::vector<std::u16string> &All, const std::vector<std::u16string> &Gone) {
  NameSet Names(All.begin(), All.end());
  for (const auto &Name : Gone) {
    Names.erase(Name);
  }
  return Names;
}

NameSet SetOf(const std::vector<std::u16string> &Names) { return NameSet(Names.begin(), Names.end()); }

// ---- Entry rules ----------------------------------------------------------

struct RuleCase {
  const char *What;
  UINT64 Record;
  UINT32 Attributes;
  UINT8 Namespace;
  UINT64 Size;
  bool Listed;
  UINT32 AttributesAfter;
  UINT64 SizeAfter;
};

BOOLEAN ApplyRules(NTFS_ENTRY_HEAD *Head, const std::u16string &Name) {
  std::vector<UINT8> Bytes;
  for (size_t I = 0; I < Name.size(); I++) {
    Put16(Bytes, 2 * I, Name[I]);
  }
  Head->NameLength = static_cast<UINT8>(Name.size());
  return NtfsApplyEntryRules(Head, NtfsBytes(Bytes.data(), static_cast<UINT32>(Bytes.size())));
}

TEST(EntryRules, ShowRewriteOrSkip) {
  constexpr UINT32 Dir = NTFS_FILE_ATTR_DIRECTORY;
  constexpr UINT32 HiddenSystem = NTFS_FILE_ATTR_HIDDEN | NTFS_FILE_ATTR_SYSTEM;
  constexpr UINT64 Bit44 = 1ull << 44;
  const RuleCase Cases[] = {
      {"plain file", 40, 0x20, 1, 1234, true, 0x20, 1234},
      {"metadata record 0", 0, 0, 3, 64, true, HiddenSystem, 64},
      {"last metadata record 15", 15, 0x20, 1, 8, true, 0x20 | HiddenSystem, 8},
      {"$Secure, without unnamed data", 9, 0x06, 3, 0, false, 0, 0},
      {"$Extend, home of files without unnamed data", 11, Dir | 0x06, 3, 0, false, 0, 0},
      {"first user record 16", 16, 0, 1, 8, true, 0, 8},
      {"sequence bits do not make a record a user record", 0x0007000000000003ull, 0, 1, 8, true, HiddenSystem, 8},
      {"sparse", 40, NTFS_FILE_ATTR_SPARSE, 1, 8, true, NTFS_FILE_ATTR_SPARSE, 8},
      {"reparse point over real data", 40, NTFS_FILE_ATTR_REPARSE, 1, 8, true, NTFS_FILE_ATTR_REPARSE, 8},
      {"reparse point over a hole", 40, NTFS_FILE_ATTR_REPARSE | NTFS_FILE_ATTR_SPARSE, 1, 8, false, 0, 0},
      {"compressed", 40, NTFS_FILE_ATTR_COMPRESSED, 1, 8, true, NTFS_FILE_ATTR_COMPRESSED, 8},
      {"encrypted", 40, NTFS_FILE_ATTR_ENCRYPTED, 1, 8, false, 0, 0},
      {"sparse metadata file", 8, NTFS_FILE_ATTR_SPARSE, 3, 8, true, NTFS_FILE_ATTR_SPARSE | HiddenSystem, 8},
      {"DOS name", 40, 0, NTFS_NAMESPACE_DOS, 8, false, 0, 0},
      {"POSIX name", 40, 0, 0, 8, true, 0, 8},
      {"Win32 and DOS name", 40, 0, 3, 8, true, 0, 8},
      {"directory", 40, Dir | 0x01, 1, 4096, true, 0x01 | static_cast<UINT32>(EFI_FILE_DIRECTORY), 0},
      {"root's own entry", 5, Dir | HiddenSystem, 3, 4096, true, HiddenSystem | static_cast<UINT32>(EFI_FILE_DIRECTORY),
       0},
      {"size of 2^44 wraps", 40, 0, 1, Bit44 + 5, true, 0, 5},
      {"size just below 2^44 kept", 40, 0, 1, Bit44 - 1, true, 0, Bit44 - 1},
  };
  for (const RuleCase &Case : Cases) {
    NTFS_ENTRY_HEAD Head = {};
    Head.FileReference = Case.Record;
    Head.FileAttributes = Case.Attributes;
    Head.Namespace = Case.Namespace;
    Head.AllocatedSize = Case.Size;
    Head.RealSize = Case.Size;
    BOOLEAN Listed = ApplyRules(&Head, u"name");
    EXPECT_EQ(Listed != 0, Case.Listed) << Case.What;
    if (Case.Listed && Listed) {
      EXPECT_EQ(+Head.FileAttributes, Case.AttributesAfter) << Case.What;
      EXPECT_EQ(+Head.RealSize, Case.SizeAfter) << Case.What;
      EXPECT_EQ(+Head.AllocatedSize, Case.SizeAfter) << Case.What;
    }
  }
}

// A listed name is joined to its directory's path and opened: only names
// that stand for one path component, and for no other, are listed.
TEST(EntryRules, NamesNoPathCanHoldAreSkipped) {
  const struct {
    std::u16string Name;
    bool Listed;
  } Cases[] = {
      {u"", false},
      {u".", false},
      {u"..", false},
      {u"\\", false},
      {u"a\\b", false},
      {u"..\\sub", false},
      {u"trailing\\", false},
      {std::u16string(1, u'\0'), false},
      {std::u16string(u"a\0b", 3), false},
      {std::u16string(u"end\0", 4), false},
      {u"...", true},
      {u".a", true},
      {u"a.", true},
      {u" ", true},
      {u"a:b", true},
      {u"x", true},
      {u"\u00C9t\u00E9", true},
      {u"/", false},
      {u"x/..", false},
  };
  for (const auto &Case : Cases) {
    NTFS_ENTRY_HEAD Head = {};
    Head.FileReference = 40;
    Head.FileAttributes = NTFS_FILE_ATTR_DIRECTORY;
    Head.Namespace = 1;
    EXPECT_EQ(ApplyRules(&Head, Case.Name) != 0, Case.Listed) << sim::ToUtf8(Case.Name);
  }
}

// ---- Listing -----------------------------------------------------------------

class DirectoryTest : public DirTest {
protected:
  // Opens Path and lists it through Read to its end.
  std::vector<ListedEntry> ListedEntries(const std::u16string &Path, EFI_STATUS Expected = EFI_SUCCESS) {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    EXPECT_EQ(Open(Path, &Handle), EFI_SUCCESS);
    if (Handle == nullptr) {
      return {};
    }
    EFI_STATUS Status = EFI_SUCCESS;
    std::vector<ListedEntry> Entries = ListEntries(Handle, &Status);
    EXPECT_EQ(Status, Expected);
    return Entries;
  }
  std::vector<std::u16string> Listed(const std::u16string &Path, EFI_STATUS Expected = EFI_SUCCESS) {
    std::vector<std::u16string> Names;
    for (const ListedEntry &Entry : ListedEntries(Path, Expected)) {
      Names.push_back(Entry.Name);
    }
    return Names;
  }
};

TEST_F(DirectoryTest, ListingShowsReadableNamesOnceInIndexOrder) {
  NtfsFixture Vol;
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d");
  Vol.AddFile(D, u"plain", {1, 2, 3});
  Vol.AddFile(D, u"holes", {1}, WithAttributes(NTFS_FILE_ATTR_SPARSE));
  Vol.AddFile(D, u"packed", {1}, WithAttributes(NTFS_FILE_ATTR_COMPRESSED));
  Vol.AddFile(D, u"secret", {1}, WithAttributes(NTFS_FILE_ATTR_ENCRYPTED));
  FileOptions WithDosName;
  WithDosName.DosName = u"LONGFI~1.TXT";
  Vol.AddFile(D, u"LongFileName.txt", {1}, WithDosName);
  FileOptions BothSpaces;
  BothSpaces.Namespace = 3;
  Vol.AddFile(D, u"SHORT.TXT", {1}, BothSpaces);
  Vol.AddDirectory(D, u"sub");
  Mount(Vol.Build());

  std::vector<ListedEntry> Entries = ListedEntries(u"d");
  std::vector<std::u16string> Names;
  for (const ListedEntry &Entry : Entries) {
    Names.push_back(Entry.Name);
    if (Entry.Name == u"sub") {
      EXPECT_EQ(Entry.Info.Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
      EXPECT_EQ(+Entry.Info.FileSize, 0u);
    }
    if (Entry.Name == u"plain") {
      EXPECT_EQ(+Entry.Info.FileSize, 3u);
    }
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"holes", u"LongFileName.txt", u"packed", u"plain", u"SHORT.TXT", u"sub"}));
}

// The root's index also holds an entry for the root itself, named ".";
// a listing leaves it out, as it leaves out every name that leads back.
TEST_F(DirectoryTest, RootListsMftHiddenAndSystemAndGoesOnPastIt) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"zzz-last", {1});
  Mount(Vol.Build());
  std::vector<ListedEntry> Entries = ListEntries(Root);

  bool SawMft = false;
  for (const ListedEntry &Entry : Entries) {
    EXPECT_NE(Entry.Name, u".");
    bool Metadata = Entry.Name[0] == u'$';
    UINT64 HiddenSystem = Entry.Info.Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM);
    EXPECT_EQ(HiddenSystem, Metadata ? EFI_FILE_HIDDEN | EFI_FILE_SYSTEM : 0u) << sim::ToUtf8(Entry.Name.c_str());
    SawMft |= Entry.Name == u"$MFT";
    // Neither holds data a client could read or copy.
    EXPECT_NE(Entry.Name, u"$Secure");
    EXPECT_NE(Entry.Name, u"$Extend");
  }
  EXPECT_TRUE(SawMft);
  ASSERT_FALSE(Entries.empty());
  EXPECT_EQ(Entries.back().Name, u"zzz-last");
}

TEST_F(DirectoryTest, EmptyResidentIndexListsNothing) {
  NtfsFixture Vol;
  Vol.AddDirectory(Vol.Root(), u"empty", InRoot());
  Mount(Vol.Build());
  EXPECT_TRUE(Listed(u"empty").empty());
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"empty", &Handle), EFI_SUCCESS);
  EXPECT_FALSE(NodeOf(Handle)->IndexAllocation.Open);
}

// Every name of a directory that spans several INDX blocks appears once,
// whatever the ratio of cluster to block: blocks of several clusters (also
// split over runs), of one cluster, and several blocks in one cluster.
TEST_F(DirectoryTest, EveryIndexBlockIsReadOnAnyClusterSize) {
  struct Case {
    const char *What;
    UINT8 SectorsPerCluster;
    UINT32 IndexBlockSize;
    UINT32 Fragments;
  } Cases[] = {
      {"512-byte clusters, fragmented", 1, 4096, 3},
      {"4 KiB clusters", 8, 4096, 1},
      {"4 KiB clusters, 8 KiB blocks", 8, 8192, 2},
      {"64 KiB clusters, 4 KiB blocks", 128, 4096, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Geometry G;
    G.SectorsPerCluster = C.SectorsPerCluster;
    G.IndexBlockSize = C.IndexBlockSize;
    NtfsFixture Vol(G);
    DirOptions Options = InBlocks();
    Options.Fragments = C.Fragments;
    UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", Options);
    std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 130);
    Mount(Vol.Build());
    ASSERT_GE(BlockCount(Vol, Big), 2u);
    EXPECT_EQ(Listed(u"big"), Names);
    Unmount();
  }
}

// NTFS frees an index block by clearing its bitmap bit and leaves the old
// contents behind; such a block is not walked. A block that is damaged
// loses its own names only: the rest of the tree is still listed.
TEST_F(DirectoryTest, BlocksMarkedFreeInTheBitmapAreSkipped) {
  struct Case {
    const char *What;
    UINT8 ClearBits;          // bitmap bits of blocks 0 to 7 cleared
    bool ZeroFirstBlock;      // block 0 overwritten with zeros
    bool BreakSecondBlock;    // block 1 fails its fixups
    std::vector<int> Hidden;  // blocks whose names are not listed
  } Cases[] = {
      {"all in use", 0x00, false, false, {}},
      {"stale block with bit clear", 0x02, false, false, {1}},
      {"unused garbage block before blocks in use", 0x01, true, false, {0}},
      {"block in use failing fixups is left out", 0x00, false, true, {1}},
      {"block failing fixups with bit clear", 0x02, false, true, {1}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NtfsFixture Vol;
    UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", InBlocks());
    std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 120);
    std::vector<UINT8> Image = Vol.Build();
    ASSERT_EQ(BlockCount(Vol, Big), 5u);

    std::vector<std::u16string> Gone;
    for (int Block : C.Hidden) {
      auto InBlock = BlockNames(ReadBlock(Image, BlockOffset(Vol, Big, Block), 4096));
      ASSERT_FALSE(InBlock.empty());
      Gone.insert(Gone.end(), InBlock.begin(), InBlock.end());
    }
    std::vector<UINT8> Record = Vol.RecordImage(Image, Big);
    size_t Bits = ValueOffset(Record, NTFS_ATTR_BITMAP);
    Vol.PatchRecord(Image, Big, static_cast<UINT32>(Bits), {static_cast<UINT8>(Record[Bits] & ~C.ClearBits)});
    if (C.ZeroFirstBlock) {
      std::fill_n(Image.begin() + BlockOffset(Vol, Big, 0), 4096, 0);
    }
    if (C.BreakSecondBlock) {
      Image[BlockOffset(Vol, Big, 1) + 510] ^= 0xFF;
    }

    Mount(Image);
    EXPECT_EQ(SetOf(Listed(u"big")), Without(Names, Gone));
    Unmount();
  }
}

TEST_F(DirectoryTest, NonResidentBitmapIsReadThroughItsRuns) {
  NtfsFixture Vol;
  UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", InBlocks());
  std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 120);
  std::vector<UINT8> Image = Vol.Build();
  auto Stale = BlockNames(ReadBlock(Image, BlockOffset(Vol, Big, 2), 4096));

  // Move the bitmap out of the record into a spare cluster past the volume's data.
  UINT64 Spare = (Image.size() - 512) / Vol.ClusterSize() - 4;
  Record Moved = Vol.RecordAt(Big);
  Attribute *Bitmap = Moved.Find(NTFS_ATTR_BITMAP);
  std::vector<UINT8> Bits = Bitmap->Value;
  Bits[0] &= static_cast<UINT8>(~0x04);
  *Bitmap = NonResident(NTFS_ATTR_BITMAP, Bits, u"$I30");
  Bitmap->Runs = {{Spare, 1}};
  std::copy(Bits.begin(), Bits.end(), Image.begin() + Vol.ClusterOffset(Spare));
  std::vector<UINT8> Bytes = Vol.SerializeRecord(Big, Moved);
  ProtectStrides(Bytes, 1);
  Vol.PatchRecord(Image, Big, 0, Bytes);

  Mount(Image);
  EXPECT_EQ(SetOf(Listed(u"big")), Without(Names, Stale));
}

// An index in more runs than a record's first bytes would hold is listed
// whole: the extent map is decoded from the whole run list.
TEST_F(DirectoryTest, LongRunListIsListedWhole) {
  Geometry G;
  G.SectorsPerCluster = 1;
  NtfsFixture Vol(G);
  DirOptions Options = InBlocks();
  Options.Fragments = 60;
  UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", Options);
  std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 220);
  std::vector<UINT8> Image = Vol.Build();
  ASSERT_GT(EncodeRuns(Vol.RecordAt(Big).Find(NTFS_ATTR_INDEX_ALLOCATION)->Runs).size(), 128u);

  Mount(Image);
  EXPECT_EQ(SetOf(Listed(u"big")), SetOf(Names));
}

// ---- Crafted entries -----------------------------------------------------------

// A client that lists every directory and goes into each listed one, as a
// recursive copy does, sees the ordinary tree of the crafted volume and
// nothing else, and comes to an end. Like such a client it passes over
// "." and "..", which lead back, and which come first below the root.
class CraftedVolumeTest : public DirectoryTest {
protected:
  static constexpr int Deepest = 8;

  void Walk(EFI_FILE_PROTOCOL *Directory, const std::u16string &Path, int Depth) {
    ASSERT_LT(Depth, Deepest) << "the listing leads back into " << sim::ToUtf8(Path);
    const std::u16string Dots[] = {u".", u".."};
    for (size_t Index = 0;; Index++) {
      alignas(8) UINT8 Buffer[1024];
      UINTN Size = sizeof(Buffer);
      ASSERT_EQ(Directory->Read(Directory, &Size, Buffer), EFI_SUCCESS);
      if (Size == 0) {
        return;
      }
      EFI_FILE_INFO Info;
      std::memcpy(&Info, Buffer, SIZE_OF_EFI_FILE_INFO);
      std::u16string Name;
      for (size_t At = SIZE_OF_EFI_FILE_INFO; At + 1 < Size && (Buffer[At] | Buffer[At + 1]) != 0; At += 2) {
        Name.push_back(static_cast<char16_t>(Buffer[At] | Buffer[At + 1] << 8));
      }
      if (Path.empty() && !Name.empty() && Name[0] == u'$') {
        continue;  // the volume's metadata files
      }
      if (Name == Dots[0] || Name == Dots[1]) {
        EXPECT_TRUE(!Path.empty() && Index < 2 && Name == Dots[Index]) << sim::ToUtf8(Path) << ": " << sim::ToUtf8(Name);
        continue;
      }
      std::u16string Child = Path.empty() ? Name : Path + u"/" + Name;
      EXPECT_EQ(Listed.count(Child), 0u) << sim::ToUtf8(Child) << " is listed twice";
      EFI_FILE_PROTOCOL *Handle = nullptr;
      ASSERT_EQ(Directory->Open(Directory, &Handle, Name.data(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS)
          << sim::ToUtf8(Child);
      Listed[Child] = RecordOf(NodeOf(Handle));
      if ((Info.Attribute & EFI_FILE_DIRECTORY) != 0) {
        Walk(Handle, Child, Depth + 1);
      } else {
        std::vector<UINT8> Bytes(Info.FileSize + 1);
        UINTN Got = Bytes.size();
        EXPECT_EQ(Handle->Read(Handle, &Got, Bytes.data()), EFI_SUCCESS);
        Bytes.resize(Got);
        Contents[Child] = Bytes;
      }
      Handle->Close(Handle);
    }
  }

  std::map<std::u16string, UINT64> Listed;
  std::map<std::u16string, std::vector<UINT8>> Contents;
};

TEST_F(CraftedVolumeTest, RecursiveListingShowsTheOrdinaryTreeAndEnds) {
  NtfsFixture Vol;
  HostileTree Tree = AddHostileTree(Vol);
  Mount(Vol.Build());
  Walk(Root, u"", 0);

  std::map<std::u16string, UINT64> Expected;
  for (const HostileItem &Item : Tree.Ordinary) {
    Expected[Item.Path] = Item.Record;
    if (!Item.Directory) {
      EXPECT_EQ(Contents[Item.Path], Item.Contents) << sim::ToUtf8(Item.Path);
    }
  }
  EXPECT_EQ(Listed, Expected);

  // The crafted entries whose names a path can hold name a directory on
  // their own chain: Open does not take them either.
  size_t Tried = 0;
  for (const HostileEntry &Entry : Tree.Crafted) {
    if (Entry.Name.empty() || Entry.Name.find_first_of(std::u16string(u"\\.\0", 3)) != std::u16string::npos) {
      continue;
    }
    std::u16string Path = Entry.Directory;
    std::replace(Path.begin(), Path.end(), u'/', u'\\');
    Path += (Path.empty() ? u"" : u"\\") + Entry.Name;
    EXPECT_EQ(Open(Path), EFI_NOT_FOUND) << sim::ToUtf8(Path);
    Tried++;
  }
  EXPECT_EQ(Tried, 5u);
}

// ---- Walk bounds -------------------------------------------------------------

TEST_F(DirectoryTest, RootEntryRunningPastIndexRootValueEndsTheWalk) {
  NtfsFixture Vol;
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d", InRoot());
  Vol.AddFile(D, u"a1", {1});
  Vol.AddFile(D, u"b2", {1});
  std::vector<UINT8> Image = Vol.Build();
  std::vector<UINT8> Record = Vol.RecordImage(Image, D);
  size_t Value = ValueOffset(Record, NTFS_ATTR_INDEX_ROOT);
  size_t First = Value + 0x10 + Get32(Record, Value + 0x10);
  size_t Second = First + Get16(Record, First + 8);
  // The second name now runs far past the value (and the record's end).
  Vol.PatchRecord(Image, D, static_cast<UINT32>(Second + 0x50), {250});

  Mount(Image);
  EXPECT_EQ(Listed(u"d"), std::vector<std::u16string>{u"a1"});
}

// With 512-byte clusters the record buffer is exactly one 4 KiB block, so an
// entry whose name runs past the block would be read outside the buffer.
TEST_F(DirectoryTest, BlockEntryRunningPastItsBlockEndsThatBlockOnly) {
  Geometry G;
  G.SectorsPerCluster = 1;
  NtfsFixture Vol(G);
  UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", InBlocks());
  std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 120);
  std::vector<UINT8> Image = Vol.Build();

  UINT64 At = BlockOffset(Vol, Big, 0);
  std::vector<UINT8> Block = ReadBlock(Image, At, 4096);
  std::vector<std::u16string> InBlock = BlockNames(Block);
  size_t First = 0x18 + Get32(Block, 0x18);
  size_t Fake = 4096 - NTFS_ENTRY_HEAD_BYTES;
  Put16(Block, First + 8, static_cast<UINT16>(Fake - First));
  Put32(Block, 0x18 + 4, 4096);
  std::fill(Block.begin() + Fake, Block.end(), 0);
  Put64(Block, Fake, 99);
  Put16(Block, Fake + 8, 88);
  Put64(Block, Fake + 0x10, Vol.FileReference(Big));
  Block[Fake + 0x50] = 20;
  Block[Fake + 0x51] = 1;
  WriteBlock(Image, At, Block);

  Mount(Image);
  std::vector<std::u16string> Gone(InBlock.begin() + 1, InBlock.end());
  EXPECT_EQ(SetOf(Listed(u"big")), Without(Names, Gone));
}

TEST_F(DirectoryTest, RecordWithoutIndexRootListsNothing) {
  for (IndexForm Form : {IndexForm::Root, IndexForm::Blocks}) {
    NtfsFixture Vol;
    UINT64 D = Vol.AddDirectory(Vol.Root(), u"d", Form == IndexForm::Root ? InRoot() : InBlocks());
    AddFiles(Vol, D, u"f", Form == IndexForm::Root ? 2 : 60);
    std::vector<UINT8> Image = Vol.Build();
    std::vector<UINT8> Record = Vol.RecordImage(Image, D);
    // Retype $INDEX_ROOT to a type no directory lookup asks for, keeping the order.
    Vol.PatchRecord(Image, D, static_cast<UINT32>(AttributeOffset(Record, NTFS_ATTR_INDEX_ROOT)), {0x50});

    Mount(Image);
    EXPECT_TRUE(Listed(u"d").empty());
    EXPECT_EQ(Open(u"d\\f000"), EFI_NOT_FOUND);
    Unmount();
  }
}

// ---- Failures ------------------------------------------------------------------

TEST_F(DirectoryTest, FailedReadsAndAllocationsReturnTheirStatusAndTheListingGoesOnAfterThem) {
  NtfsFixture Vol;
  UINT64 Big = Vol.AddDirectory(Vol.Root(), u"big", InBlocks());
  std::vector<std::u16string> Names = AddFiles(Vol, Big, u"file-", 120);
  std::vector<UINT8> Image = Vol.Build();
  std::vector<std::u16string> First = BlockNames(ReadBlock(Image, BlockOffset(Vol, Big, 0), 4096));
  std::vector<std::u16string> Second = BlockNames(ReadBlock(Image, BlockOffset(Vol, Big, 1), 4096));
  Mount(Image);
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"big", &Handle), EFI_SUCCESS);
  Mounted.Disk->FailReadsAt(BlockOffset(Vol, Big, 1), 4096, EFI_DEVICE_ERROR);

  // The first leaf and the separator above the second come; then the read
  // of the second leaf fails, with the device's status, for Open as well.
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::u16string> Before = ListNames(Handle, &Status);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  std::vector<std::u16string> Expected = First;
  Expected.push_back(Names[First.size()]);
  EXPECT_EQ(Before, Expected);
  EXPECT_EQ(Open(u"big\\" + Second.front()), EFI_DEVICE_ERROR);

  // Once the device reads again, the same Read goes on where it stopped.
  Mounted.Disk->ClearFaults();
  std::vector<std::u16string> After = ListNames(Handle, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Before.insert(Before.end(), After.begin(), After.end());
  EXPECT_EQ(Before, Names);
  EXPECT_EQ(Open(u"big\\" + Second.front()), EFI_SUCCESS);

  // A listing that cannot get its memory fails and keeps nothing; the
  // next Read starts it whole.
  ASSERT_EQ(Handle->SetPosition(Handle, 0), EFI_SUCCESS);
  Fw.FailAllAllocations(true);
  EXPECT_TRUE(ListNames(Handle, &Status).empty());
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  Fw.FailAllAllocations(false);
  EXPECT_EQ(ListNames(Handle), Names);
}

TEST_F(DirectoryTest, UnreadableDirectoryRecordIsNotFound) {
  NtfsFixture Vol;
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d");
  Vol.AddFile(D, u"a", {1});
  std::vector<UINT8> Image = Vol.Build();
  Mount(Image);
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"d", &Handle), EFI_SUCCESS);
  Vol.PatchRecord(Mounted.Disk->Bytes(), D, 0, {'B', 'A', 'A', 'D'});
  // Drop the cached copy of the record's cluster.
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume()->CacheBlocks)) {
    Block->FirstByte = 0;
    Block->EndByte = 0;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_TRUE(ListNames(Handle, &Status).empty());
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Open(u"a", nullptr, Handle), EFI_NOT_FOUND);
}

// ---- Nodes -------------------------------------------------------------------

TEST_F(DirectoryTest, ReleaseNodeRefusesWhileCountedThenUnlinks) {
  NtfsFixture Vol;
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d");
  Vol.AddFile(D, u"a", {1});
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"d", &Handle), EFI_SUCCESS);
  NTFS_NODE *Node = NodeOf(Handle);
  NTFS_NODE *RootNode = NodeOf(Root);
  UINT64 Nodes = Volume()->Nodes.Count;

  EXPECT_EQ(NtfsReleaseNode(Node), EFI_ACCESS_DENIED) << "a handle counts on it";
  EXPECT_EQ(+Volume()->Nodes.Count, Nodes);
  EXPECT_EQ(+RootNode->Children.Count, 1u);
  Handle->Close(Handle);
  Opened.pop_back();

  EXPECT_EQ(NtfsReleaseNode(Node), EFI_SUCCESS);
  EXPECT_EQ(+Volume()->Nodes.Count, Nodes - 1);
  EXPECT_EQ(+RootNode->Children.Count, 0u);
}

}  // namespace
