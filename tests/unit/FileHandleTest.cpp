// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// File handles: the handle check, the refused operations and Delete,
// positions on files and directories, and the clean-up after Close.

#include <functional>

#include "VolumeTesting.h"

using namespace ntfsfix;

namespace {

// Drives file handles through their protocol tables and, for states a mounted volume does not
// easily reach, through internal calls such as NtfsCheckHandle and NtfsCreateFileHandle. Most
// tests first call SetUpVolume, which builds and attaches an image and leaves the root handle in
// Root for TearDown to close. The clean-up and stop tests attach volumes of their own and leave
// Root null. What an open or a close did is read from state shared by the handles: the volume's
// OpenFiles and Nodes lists and each node's OpenCount.
constexpr UINT64 EndOfFile = 0xFFFFFFFFFFFFFFFFull;

// Handle, node and volume are bare structures on the stack, so no volume is mounted. The cases fix
// the order of the answers: the handle's own status first, then the missing node, then the
// volume's status. With EFI_NO_MEDIA in the handle and EFI_DEVICE_ERROR in the volume, the answer
// is EFI_NO_MEDIA.
TEST(CheckHandleTest, ReportsWhyAHandleCannotBeUsed) {
  const struct {
    const char *Name;
    EFI_STATUS HandleStatus;
    bool HasNode;
    EFI_STATUS VolumeStatus;
    EFI_STATUS Expected;
  } Cases[] = {
      {"usable", EFI_SUCCESS, true, EFI_SUCCESS, EFI_SUCCESS},
      {"cut off by a media change", EFI_MEDIA_CHANGED, false, EFI_SUCCESS, EFI_MEDIA_CHANGED},
      {"own status before the volume's", EFI_NO_MEDIA, true, EFI_DEVICE_ERROR, EFI_NO_MEDIA},
      {"no node", EFI_SUCCESS, false, EFI_SUCCESS, EFI_NOT_FOUND},
      {"volume in error", EFI_SUCCESS, true, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"volume with a warning", EFI_SUCCESS, true, EFI_WARN_DELETE_FAILURE, EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NTFS_VOLUME Volume{};
    NTFS_NODE Node{};
    NTFS_FILE_HANDLE Handle{};
    // A UEFI warning has the top bit clear, unlike an error, so EFI_WARN_DELETE_FAILURE here must
    // leave the handle usable.
    Volume.Status = Case.VolumeStatus;
    Node.Volume = &Volume;
    Handle.Status = Case.HandleStatus;
    // Without a node there is no way from the handle to its volume, so a handle that was cut off
    // can only tell why through its own status.
    Handle.Node = Case.HasNode ? &Node : nullptr;
    EXPECT_EQ(NtfsCheckHandle(&Handle), Case.Expected);
  }
}

class FileHandleTest : public VolumeTest {
protected:
  // A volume with a fragmented file, a resident file and a directory.
  void SetUpVolume() {
    // The form and the three fragments are asked for explicitly, because the position test needs
    // run boundaries to cross. Pattern's second argument ties contents to file: tests that compare
    // bytes must use 1 for big.bin and 2 for small.txt.
    FileOptions Fragmented;
    Fragmented.Form = DataForm::NonResident;
    Fragmented.Fragments = 3;
    Big = Vol.AddFile(Vol.Root(), u"big.bin", Pattern(BigSize, 1), Fragmented);
    Vol.AddFile(Vol.Root(), u"small.txt", Pattern(40, 2));
    UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
    Vol.AddFile(Docs, u"one.txt", Pattern(3));
    Vol.AddFile(Docs, u"two.txt", Pattern(4));
    std::vector<UINT8> Image = Vol.Build();
    // The ASSERT macros return from the function they stand in and need it to be void, which is
    // why this helper hands its results over in members.
    ASSERT_NE(Attach(Image), nullptr);
    Root = OpenRoot();
    ASSERT_NE(Root, nullptr);
  }

  void TearDown() override {
    // Root is null unless SetUpVolume ran, so tests with their own volumes skip this. The close
    // comes before the base class's part, while the handle's volume is still attached.
    if (Root != nullptr) {
      Root->Close(Root);
    }
    VolumeTest::TearDown();
  }

  // A child node of Parent made by hand, for states no volume needs to hold.
  NTFS_NODE *AddChild(NTFS_NODE *Parent, bool Directory) {
    NTFS_DIR_ENTRY Source{};
    // Every child made here has the same name, so tests tell such nodes apart by pointer. The
    // array is static and therefore outlives the call.
    static CHAR16 Name[] = u"hand";
    // The directory bit is given in its EFI form, the form NtfsApplyEntryRules leaves in an entry,
    // because this entry does not pass through those rules.
    Source.Head.FileAttributes = Directory ? static_cast<UINT32>(EFI_FILE_DIRECTORY) : 0;
    Source.Name = Name;
    NTFS_NODE *Child = nullptr;
    EXPECT_EQ(NtfsCreateChildNode(&Source, Parent, &Child), EFI_SUCCESS);
    return Child;
  }

  // 25576 bytes, not a multiple of 4096, so the end of the file differs from the end of its last 4
  // KiB piece.
  static constexpr size_t BigSize = 6 * 4096 + 1000;
  NtfsFixture Vol;
  UINT64 Big = 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
};

TEST_F(FileHandleTest, RootHandleCarriesARevisionTwoTable) {
  SetUpVolume();
  NTFS_FILE_HANDLE *Handle = HandleOf(Root);
  EXPECT_EQ(Root->Revision, EFI_FILE_PROTOCOL_REVISION2);
  EXPECT_EQ(Root->OpenEx, &NtfsOpenEx);
  EXPECT_EQ(Root->ReadEx, &NtfsReadEx);
  EXPECT_EQ(Root->WriteEx, &NtfsWriteExProtected);
  EXPECT_EQ(Root->FlushEx, &NtfsFlushEx);
  // The unary plus yields a copy of the field, so EXPECT_EQ binds its reference to that copy and
  // not to the field itself.
  EXPECT_EQ(+Handle->Status, EFI_SUCCESS);
  EXPECT_EQ(+Handle->OpenMode, EFI_FILE_MODE_READ);
  EXPECT_EQ(+Handle->Position, 0u);
  // The root was opened last, so finding its handle at the end shows that new handles are appended
  // to the list.
  EXPECT_EQ(NtfsHandleList(&Volume->OpenFiles).Last(), Handle);
}

TEST_F(FileHandleTest, ChangesAreRefusedAndDeleteOnlyCloses) {
  SetUpVolume();
  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"small.txt");
  ASSERT_NE(File, nullptr);
  // Kept because the node is looked at after File is gone. Closing lowers its OpenCount but leaves
  // the node in place while the volume has few nodes, as the clean-up test below shows.
  NTFS_NODE *Node = HandleOf(File)->Node;
  UINTN Size = 4;
  UINT8 Bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(File->Write(File, &Size, Bytes), EFI_WRITE_PROTECTED);
  EXPECT_EQ(File->SetInfo(File, &EFI_FILE_INFO_ID, sizeof(Bytes), Bytes), EFI_WRITE_PROTECTED);
  EXPECT_EQ(File->Flush(File), EFI_ACCESS_DENIED);
  EXPECT_EQ(Root->Write(Root, &Size, Bytes), EFI_WRITE_PROTECTED);

  UINT64 Open = Volume->OpenFiles.Count;
  EXPECT_EQ(+Node->OpenCount, 1);
  // The answer is a warning, yet the handle is released: OpenFiles drops by one and OpenCount goes
  // from 1 to 0. File must not be used or closed after this.
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(+Volume->OpenFiles.Count, Open - 1);
  EXPECT_EQ(+Node->OpenCount, 0);

  // Opening the file again by its path and reading all 40 bytes shows that Delete left it on the
  // volume.
  File = OpenPath(Root, u"small.txt");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(ReadBytes(File, 100), Pattern(40, 2));
  File->Close(File);
}

// Every revision-2 call is done when it returns. Blocking (no event), the
// call answers the status; with an event, the token does, the event is
// signalled and the call answers EFI_SUCCESS. WriteEx is refused outright.
TEST_F(FileHandleTest, RevisionTwoCallsCompleteBeforeTheyReturn) {
  SetUpVolume();
  EFI_EVENT Done = nullptr;
  // With type 0 and no notify function the event can only be polled, which is what Answer does
  // through CheckEvent.
  ASSERT_EQ(Bs()->CreateEvent(0, 0, nullptr, nullptr, &Done), EFI_SUCCESS);
  for (bool WithEvent : {false, true}) {
    SCOPED_TRACE(WithEvent ? "with an event" : "blocking");
    // Token is taken by reference, so its Status is read after the call in the first argument has
    // run. CheckEvent clears a signalled event when it answers EFI_SUCCESS, so the next call
    // starts with the event unsignalled. In the blocking round the token carries no event, and
    // Done must stay unsignalled.
    auto Answer = [&](EFI_STATUS Returned, const EFI_FILE_IO_TOKEN &Token, EFI_STATUS Expected) {
      EXPECT_EQ(Token.Status, Expected) << sim::StatusName(Token.Status);
      EXPECT_EQ(Returned, WithEvent ? EFI_SUCCESS : Expected) << sim::StatusName(Returned);
      EXPECT_EQ(Bs()->CheckEvent(Done), WithEvent ? EFI_SUCCESS : EFI_NOT_READY);
    };
    EFI_FILE_IO_TOKEN Token{};
    Token.Event = WithEvent ? Done : nullptr;
    // None of the calls below is expected to answer EFI_NOT_READY, so a status that the first call
    // failed to write would show.
    Token.Status = EFI_NOT_READY;

    EFI_FILE_PROTOCOL *File = nullptr;
    CHAR16 Name[] = u"small.txt";
    Answer(Root->OpenEx(Root, &File, Name, EFI_FILE_MODE_READ, 0, &Token), Token, EFI_SUCCESS);
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(+HandleOf(File)->Node->Entry.RealSize, 40u);

    std::vector<UINT8> Bytes(100);
    // BufferSize goes in as the room in the buffer, 100, and comes back as the bytes read, 40.
    // Shrinking the vector to that size does not move its data, so Token.Buffer stays valid for
    // the next reads.
    Token.BufferSize = Bytes.size();
    Token.Buffer = Bytes.data();
    Answer(File->ReadEx(File, &Token), Token, EFI_SUCCESS);
    Bytes.resize(Token.BufferSize);
    EXPECT_EQ(Bytes, Pattern(40, 2));
    // The position is now 40, the end of the file, where a read succeeds with 0 bytes.
    Token.BufferSize = 8;
    Answer(File->ReadEx(File, &Token), Token, EFI_SUCCESS);
    EXPECT_EQ(Token.BufferSize, 0u);
    // 2^32 is the first length that does not fit in 32 bits. The refusal travels like any other
    // result: through the token and the event when there is one.
    Token.BufferSize = 0x100000000ull;
    Answer(File->ReadEx(File, &Token), Token, EFI_INVALID_PARAMETER);

    EFI_FILE_PROTOCOL *Missing = nullptr;
    CHAR16 Absent[] = u"absent.txt";
    Answer(Root->OpenEx(Root, &Missing, Absent, EFI_FILE_MODE_READ, 0, &Token), Token, EFI_NOT_FOUND);
    EXPECT_EQ(Missing, nullptr);
    Answer(File->FlushEx(File, &Token), Token, EFI_ACCESS_DENIED);

    // FlushEx left its own status in the token, so the marker is set again. WriteEx must answer
    // directly in both rounds and touch neither the token nor the event.
    Token.Status = EFI_NOT_READY;
    EXPECT_EQ(File->WriteEx(File, &Token), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Token.Status, EFI_NOT_READY);
    EXPECT_EQ(Bs()->CheckEvent(Done), EFI_NOT_READY);
    File->Close(File);
  }

  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 Name[] = u"small.txt";
  // With no token at all, OpenEx works like a plain Open. ReadEx cannot, since its buffer and
  // length come from the token, while FlushEx gives its usual refusal.
  EXPECT_EQ(Root->OpenEx(Root, &File, Name, EFI_FILE_MODE_READ, 0, nullptr), EFI_SUCCESS);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->ReadEx(File, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(File->FlushEx(File, nullptr), EFI_ACCESS_DENIED);
  File->Close(File);
  Bs()->CloseEvent(Done);
}

TEST_F(FileHandleTest, ReadsFromAnyPositionAlongTheRunsReturnTheBytesThere) {
  SetUpVolume();
  const std::vector<RunSpec> &Runs = Vol.RecordAt(Big).Find(NTFS_ATTR_DATA)->Runs;
  ASSERT_EQ(Runs.size(), 3u);
  const UINT64 C = Vol.ClusterSize();
  // Runs are counted in clusters, positions in bytes. If the first two runs had 3 and 2 clusters
  // of 4096 bytes, the second run would start at 12288 and the third at 20480.
  const UINT64 SecondRun = Runs[0].Clusters * C;
  const UINT64 ThirdRun = SecondRun + Runs[1].Clusters * C;
  // Each position gets a read of 64 bytes on the same handle. From SecondRun - 7 that takes 7
  // bytes of the first run and 57 of the second, so one read crosses a boundary. The last case
  // steps back after the third run, so a lookup may not rely on positions only growing.
  const struct {
    const char *Name;
    UINT64 Position;
  } Cases[] = {
      {"start", 0},
      {"inside the first cluster", 5},
      {"last bytes of the first run", SecondRun - 7},
      {"first byte of the second run", SecondRun},
      {"inside the third run", ThirdRun + C + 9},
      {"back to the first run", 3},
  };
  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"big.bin");
  ASSERT_NE(File, nullptr);
  const std::vector<UINT8> Expected = Pattern(BigSize, 1);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(File->SetPosition(File, Case.Position), EFI_SUCCESS);
    UINT64 Position = 0;
    EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
    EXPECT_EQ(Position, Case.Position);
    EXPECT_EQ(ReadBytes(File, 64), std::vector<UINT8>(Expected.begin() + Case.Position,
                                                      Expected.begin() + Case.Position + 64));
  }

  // Past the end: the position is taken, a read there fails with nothing read.
  ASSERT_EQ(File->SetPosition(File, BigSize + 1), EFI_SUCCESS);
  // One byte past the end is an error, unlike a read exactly at the end, which succeeds with no
  // bytes.
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_TRUE(ReadBytes(File, 64, &Status).empty());
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);

  // The end of the file: the position is its size and nothing is left.
  EXPECT_EQ(File->SetPosition(File, EndOfFile), EFI_SUCCESS);
  // The all-ones value is not stored as it is: the position reads back as 25576.
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, BigSize);
  EXPECT_TRUE(ReadBytes(File, 64).empty());
  File->Close(File);
}

TEST_F(FileHandleTest, ResidentFilesTakeAnyPosition) {
  SetUpVolume();
  EFI_FILE_PROTOCOL *File = OpenPath(Root, u"small.txt");
  ASSERT_NE(File, nullptr);
  // EndOfFile has to come last, because the position checked after the loop is the file's size,
  // 40. The target 2^40 lies far past the end and is accepted all the same.
  for (UINT64 Target : {UINT64(0), UINT64(17), UINT64(1) << 40, EndOfFile}) {
    EXPECT_EQ(File->SetPosition(File, Target), EFI_SUCCESS);
  }
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 40u);
  ASSERT_EQ(File->SetPosition(File, 30), EFI_SUCCESS);
  std::vector<UINT8> Expected = Pattern(40, 2);
  // From position 30 only 10 of the 64 bytes asked for are left.
  EXPECT_EQ(ReadBytes(File, 64), std::vector<UINT8>(Expected.begin() + 30, Expected.end()));
  File->Close(File);
}

TEST_F(FileHandleTest, DirectoriesOnlyRewindToTheirFirstEntry) {
  SetUpVolume();
  EFI_FILE_PROTOCOL *Docs = OpenPath(Root, u"docs");
  ASSERT_NE(Docs, nullptr);
  UINT64 Position = 0;
  EXPECT_EQ(Docs->GetPosition(Docs, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(Docs->SetPosition(Docs, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(Docs->SetPosition(Docs, EndOfFile), EFI_UNSUPPORTED);

  // Each read returns one entry and moves on. The second read takes the listing away from its
  // start, so the rewind has something to undo, and the bytes read after it must equal First.
  std::vector<UINT8> First = ReadBytes(Docs, 512);
  ASSERT_FALSE(First.empty());
  EXPECT_FALSE(ReadBytes(Docs, 512).empty());
  EXPECT_EQ(Docs->SetPosition(Docs, 0), EFI_SUCCESS);
  EXPECT_EQ(+HandleOf(Docs)->Position, 0u);
  EXPECT_EQ(ReadBytes(Docs, 512), First);
  Docs->Close(Docs);
}

TEST_F(FileHandleTest, OpenCountNeverWraps) {
  SetUpVolume();
  NTFS_NODE *Node = AddChild(Volume->Root, false);
  ASSERT_NE(Node, nullptr);
  // Stands in for 65535 open handles, the most a 16-bit count can hold. One more open would wrap
  // the count to 0 and make a node in use look idle.
  Node->OpenCount = 0xFFFF;
  NTFS_FILE_HANDLE *Handle = nullptr;
  UINT64 Open = Volume->OpenFiles.Count;
  // The refusal must leave no trace: the count keeps its value and no half-made handle stays on
  // OpenFiles.
  EXPECT_EQ(NtfsCreateFileHandle(Node, &Handle, EFI_FILE_MODE_READ), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(+Node->OpenCount, 0xFFFF);
  EXPECT_EQ(+Volume->OpenFiles.Count, Open);
  // No real handle stands behind the forged count, so none would ever bring it down.
  Node->OpenCount = 0;
}

// Six nodes are always there: root, D, E, F, G and H. With 26 leaves that makes 32 nodes and
// nothing is released; with 27 it makes 33, and E, H and the leaves go, 29 in all. Root, D, F and
// G are the 4 that remain.
struct CleanUpCase {
  const char *Name;
  UINT32 Leaves;  // idle nodes
  UINT64 NodesAfter;
};

// The tree: root, D holding the closed file F, an idle directory E, G with
// one idle child H made after it, and idle leaves.
TEST_F(FileHandleTest, CloseReleasesIdleNodesOnlyPastTheLimit) {
  const CleanUpCase Cases[] = {
      {"32 nodes: nothing", 26, 32},
      {"33 nodes: idle nodes in one pass", 27, 4},
  };
  for (const CleanUpCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NtfsFixture Fresh;
    ASSERT_NE(Attach(Fresh.Build()), nullptr);
    EFI_FILE_PROTOCOL *VolumeRoot = OpenRoot();
    ASSERT_NE(VolumeRoot, nullptr);
    NTFS_NODE *RootNode = Volume->Root;
    NTFS_NODE *D = AddChild(RootNode, true);
    AddChild(RootNode, true);
    NTFS_NODE *F = AddChild(D, false);
    // G is made before its child and so comes earlier in the node list. The pass then meets G
    // while it still has a child.
    NTFS_NODE *G = AddChild(RootNode, true);
    AddChild(G, false);
    for (UINT32 I = 0; I < Case.Leaves; I++) {
      // The leaves alternate between root and D, so the pass has to release nodes on two levels of
      // the tree.
      AddChild(I % 2 == 0 ? RootNode : D, false);
    }
    ASSERT_EQ(+Volume->Nodes.Count, 6u + Case.Leaves);

    NTFS_FILE_HANDLE *Handle = nullptr;
    // The handle is made straight from the node, because F exists only in memory and no path on
    // the volume leads to it.
    ASSERT_EQ(NtfsCreateFileHandle(F, &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
    EXPECT_EQ(Handle->File.Close(&Handle->File), EFI_SUCCESS);

    // G loses its child after the pass has gone by it, so it stays.
    EXPECT_EQ(+Volume->Nodes.Count, Case.NodesAfter);
    bool Survived = false;
    // F is looked for by address. It must survive its own close although its count is 0, and D
    // stays with it as its parent.
    for (NTFS_NODE *Node : NtfsNodeList(&Volume->Nodes)) {
      Survived = Survived || Node == F;
    }
    EXPECT_TRUE(Survived);
    EXPECT_EQ(+F->OpenCount, 0);
    VolumeRoot->Close(VolumeRoot);
    // Stops the driver on this disk, so the next case attaches its image with no volume left over
    // from this one.
    ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  }
}

// The handles an entry is called on while a removal is reported.
struct HeldHandles {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs;
  EFI_FILE_PROTOCOL *Root;
  EFI_FILE_PROTOCOL *File;
  EFI_FILE_PROTOCOL *Dir;
};

// Context of the removal event. It must live until the event is closed, because the notification
// reads it through a plain pointer.
struct StopRace {
  sim::Firmware *Fw;
  EFI_HANDLE Controller;
};

VOID EFIAPI StopController(EFI_EVENT, VOID *Context) {
  StopRace *Race = static_cast<StopRace *>(Context);
  // The status is not looked at here. The test sees the effect instead: the file system protocol
  // is gone from the controller after the call.
  Race->Fw->Disconnect(Race->Controller);
}

// A medium removal is reported by an event at TPL_CALLBACK, which runs as
// soon as the level drops below it: at the latest while an entry learns
// the caller's level for its lock. The entry must see the handle cut off.
TEST_F(FileHandleTest, StopFromAnEventAtAnEntrysFirstRaiseMeetsACutOffHandle) {
  const struct {
    const char *Name;
    // The handles come by non-const reference because the Close case has to clear the one it used
    // up.
    std::function<EFI_STATUS(HeldHandles &)> Call;
    EFI_STATUS Expected;
  } Cases[] = {
      {"Open",
       [](HeldHandles &H) {
         EFI_FILE_PROTOCOL *Opened = nullptr;
         return H.Root->Open(H.Root, &Opened, const_cast<CHAR16 *>(u"small.txt"), EFI_FILE_MODE_READ, 0);
       },
       EFI_NO_MEDIA},
      {"Read of a file",
       [](HeldHandles &H) {
         UINT8 Bytes[8];
         UINTN Size = sizeof(Bytes);
         return H.File->Read(H.File, &Size, Bytes);
       },
       EFI_NO_MEDIA},
      {"Read of a directory",
       [](HeldHandles &H) {
         UINT8 Bytes[512];
         UINTN Size = sizeof(Bytes);
         return H.Dir->Read(H.Dir, &Size, Bytes);
       },
       EFI_NO_MEDIA},
      {"GetInfo",
       [](HeldHandles &H) {
         UINT8 Bytes[512];
         UINTN Size = sizeof(Bytes);
         return H.File->GetInfo(H.File, &EFI_FILE_INFO_ID, &Size, Bytes);
       },
       EFI_NO_MEDIA},
      {"SetPosition", [](HeldHandles &H) { return H.File->SetPosition(H.File, 3); }, EFI_NO_MEDIA},
      {"GetPosition",
       [](HeldHandles &H) {
         UINT64 Position = 0;
         return H.File->GetPosition(H.File, &Position);
       },
       EFI_NO_MEDIA},
      {"OpenEx",
       [](HeldHandles &H) {
         EFI_FILE_PROTOCOL *Opened = nullptr;
         return H.Root->OpenEx(H.Root, &Opened, const_cast<CHAR16 *>(u"small.txt"), EFI_FILE_MODE_READ, 0,
                               nullptr);
       },
       EFI_NO_MEDIA},
      {"ReadEx",
       [](HeldHandles &H) {
         UINT8 Bytes[8];
         // The token has no event, so the status comes back as the return value and can be
         // compared like that of the other calls.
         EFI_FILE_IO_TOKEN Token{nullptr, EFI_SUCCESS, sizeof(Bytes), Bytes};
         return H.File->ReadEx(H.File, &Token);
       },
       EFI_NO_MEDIA},
      {"OpenVolume",
       [](HeldHandles &H) {
         EFI_FILE_PROTOCOL *Opened = nullptr;
         // The interface pointer was taken before the stop, so the call is still under way when
         // its protocol is removed.
         return H.Fs->OpenVolume(H.Fs, &Opened);
       },
       EFI_NO_MEDIA},
      {"Close",
       [](HeldHandles &H) {
         EFI_FILE_PROTOCOL *Dir = H.Dir;
         // Cleared before the close, so the loop that closes the remaining handles does not close
         // this one twice.
         H.Dir = nullptr;
         return Dir->Close(Dir);
       },
       EFI_SUCCESS},
  };
  NtfsFixture Fresh;
  Fresh.AddFile(Fresh.Root(), u"small.txt", Pattern(40, 2));
  Fresh.AddDirectory(Fresh.Root(), u"docs");
  ASSERT_NE(Attach(Fresh.Build()), nullptr);
  // The disk stays known to the firmware with no driver on it, so every case can begin with its
  // own Connect and end with the driver stopped.
  ASSERT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  StopRace Race{&Fw, Disk->Handle()};
  EFI_EVENT Removal = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StopController, &Race, &Removal), EFI_SUCCESS);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
    HeldHandles Held{};
    Held.Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    ASSERT_NE(Held.Fs, nullptr);
    // Each round's stop takes the interface away, so the fixture's pointer is renewed after every
    // Connect, and set to null once the loop is over.
    Fs = Held.Fs;
    Held.Root = OpenRoot();
    Held.File = OpenPath(Held.Root, u"small.txt");
    Held.Dir = OpenPath(Held.Root, u"docs");
    ASSERT_NE(Held.Dir, nullptr);
    UINT64 Signals = Fw.SignalCount(Removal);

    // Armed only after the volume and all handles are open. The raise it catches is therefore the
    // first one made by the call under test, not one made by the preparation.
    Fw.AtNextRaise([&] { Bs()->SignalEvent(Removal); });
    EXPECT_EQ(Case.Call(Held), Case.Expected);
    // Exactly one more signal proves that the hook ran during the call. Without this check, a call
    // that never raised the level could pass unnoticed.
    EXPECT_EQ(Fw.SignalCount(Removal), Signals + 1);
    EXPECT_EQ(Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
    // The refused path must give its lock back too, which shows in the level having returned to
    // the caller's.
    EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
    // A handle that was cut off still belongs to its holder, and Close must succeed on it although
    // the volume is gone.
    for (EFI_FILE_PROTOCOL *Handle : {Held.Root, Held.File, Held.Dir}) {
      if (Handle != nullptr) {
        EXPECT_EQ(Handle->Close(Handle), EFI_SUCCESS);
      }
    }
  }
  Fs = nullptr;
  Bs()->CloseEvent(Removal);
}

// Pointers that are not handles of ours (another driver's record behind a
// table like ours) are refused without being used as records; so is a
// handle once closed.
TEST_F(FileHandleTest, ForeignAndClosedPointersAreInvalidParameters) {
  SetUpVolume();
  struct {
    EFI_FILE_PROTOCOL Protocol;
    // Room for a whole NTFS_FILE_HANDLE after the table, so that fields looked up behind the table
    // would still lie inside this object and read as zero.
    UINT8 Rest[sizeof(NTFS_FILE_HANDLE)];
  } ForeignHandle{};
  // The copied table has the same revision and function pointers as a real handle, so the contents
  // of the table cannot tell the two apart.
  ForeignHandle.Protocol = *Root;
  EFI_FILE_PROTOCOL &Foreign = ForeignHandle.Protocol;
  EFI_FILE_PROTOCOL *Closed = OpenPath(Root, u"small.txt");
  ASSERT_NE(Closed, nullptr);
  // From here on Closed serves only as a pointer value to hand in.
  ASSERT_EQ(Closed->Close(Closed), EFI_SUCCESS);
  for (EFI_FILE_PROTOCOL *File : {&Foreign, Closed}) {
    UINT8 Bytes[512];
    UINTN Size = sizeof(Bytes);
    UINT64 Position = 0;
    EFI_FILE_PROTOCOL *Opened = nullptr;
    // The functions are taken from Root's table and get File as their argument, because the table
    // of a closed handle may no longer be read.
    EXPECT_EQ(Root->Read(File, &Size, Bytes), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Bytes), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->GetPosition(File, &Position), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->SetPosition(File, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->Open(File, &Opened, const_cast<CHAR16 *>(u"small.txt"), EFI_FILE_MODE_READ, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->Close(File), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Root->Delete(File), EFI_INVALID_PARAMETER);
  }
  struct {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
    UINT8 Rest[sizeof(NTFS_VOLUME)];
  } ForeignVolume{};
  // The same check for a volume: the interface is copied from the mounted one, but the address is
  // not that of an NTFS_VOLUME. OpenVolume must refuse it and leave Opened null.
  ForeignVolume.Protocol = *Fs;
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EXPECT_EQ(Fs->OpenVolume(&ForeignVolume.Protocol, &Opened), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Opened, nullptr);
}

}  // namespace
