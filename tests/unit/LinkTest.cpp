// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Symbolic links: Interix links and relative symbolic-link reparse points
// followed by Open and shown by listings with their targets' information;
// chains, loops, the limit of links per Open, and links that are not
// followed (absolute, leaving the volume, junctions) left out.

#include "DirTestSupport.h"
#include "ReparseFixture.h"

namespace {

using namespace ntfsfix;
using dirtest::NodeOf;
using dirtest::RecordOf;

class LinkTest : public dirtest::DirTest {
protected:
  std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File) {
    std::vector<UINT8> Bytes(1 << 16);
    UINTN Size = Bytes.size();
    EXPECT_EQ(File->Read(File, &Size, Bytes.data()), EFI_SUCCESS);
    Bytes.resize(Size);
    return Bytes;
  }

};

TEST_F(LinkTest, RelativeLinksGiveTheirTargetsAndOthersAreLeftOut) {
  NtfsFixture Vol;
  std::vector<UINT8> Contents(3000, 'k');
  UINT64 Boot = Vol.AddDirectory(Vol.Root(), u"boot");
  UINT64 Kernel = Vol.AddFile(Boot, u"kernel.img", Contents);
  UINT64 Sub = Vol.AddDirectory(Vol.Root(), u"sub");
  AddInterixLink(Vol, Vol.Root(), u"file-link", u"boot/kernel.img");
  AddInterixLink(Vol, Vol.Root(), u"dir-link", u"boot/");
  AddInterixLink(Vol, Vol.Root(), u"chain", u"file-link");
  AddInterixLink(Vol, Sub, u"up", u"../boot//kernel.img");
  AddInterixLink(Vol, Sub, u"ancestor", u"..");
  AddInterixLink(Vol, Vol.Root(), u"loop-a", u"loop-b");
  AddInterixLink(Vol, Vol.Root(), u"loop-b", u"loop-a");
  AddInterixLink(Vol, Vol.Root(), u"outside", u"../../etc/passwd");
  AddInterixLink(Vol, Vol.Root(), u"absolute", u"/boot/kernel.img");
  AddInterixLink(Vol, Vol.Root(), u"dangling", u"boot/none");
  AddReparseLink(Vol, Vol.Root(), u"win-relative", NTFS_REPARSE_TAG_SYMLINK, u"boot\\kernel.img", true);
  AddReparseLink(Vol, Vol.Root(), u"win-absolute", NTFS_REPARSE_TAG_SYMLINK, u"\\??\\C:\\boot\\kernel.img", false);
  AddReparseLink(Vol, Vol.Root(), u"win-dir", NTFS_REPARSE_TAG_SYMLINK, u"boot", true, true);
  AddReparseLink(Vol, Vol.Root(), u"junction", NTFS_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\boot", false, true);
  // A small system file that is no link reads as it is.
  FileOptions System;
  System.Attributes = NTFS_FILE_ATTR_SYSTEM;
  Vol.AddFile(Vol.Root(), u"system.dat", std::vector<UINT8>(20, 's'), System);
  Mount(Vol.Build());

  for (const char16_t *Path : {u"file-link", u"dir-link\\kernel.img", u"chain", u"sub\\up", u"win-relative",
                               u"win-dir\\kernel.img", u"sub\\..\\dir-link\\..\\chain"}) {
    SCOPED_TRACE(std::string(Path, Path + std::char_traits<char16_t>::length(Path)));
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(Path, &Handle), EFI_SUCCESS);
    EXPECT_EQ(RecordOf(NodeOf(Handle)), Kernel);
    EXPECT_TRUE(ReadAll(Handle) == Contents);
  }
  // GetInfo names a handle by the link it was opened through, as the listing does.
  for (const char16_t *Path : {u"chain", u"dir-link\\kernel.img"}) {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(Path, &Handle), EFI_SUCCESS);
    alignas(8) UINT8 Buffer[512];
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Handle->GetInfo(Handle, &EFI_FILE_INFO_ID, &Size, Buffer), EFI_SUCCESS);
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
    std::u16string Name(reinterpret_cast<const char16_t *>(Info->FileName));
    EXPECT_EQ(Name, Path[0] == u'c' ? u"chain" : u"kernel.img");
    EXPECT_EQ(Info->FileSize, Contents.size());
  }
  EFI_FILE_PROTOCOL *Dir = nullptr;
  ASSERT_EQ(Open(u"dir-link", &Dir), EFI_SUCCESS);
  EXPECT_EQ(RecordOf(NodeOf(Dir)), Boot);
  for (const char16_t *Path : {u"loop-a", u"outside", u"absolute", u"dangling", u"win-absolute", u"junction",
                               u"junction\\kernel.img"}) {
    EXPECT_EQ(Open(Path), EFI_NOT_FOUND) << std::string(Path, Path + std::char_traits<char16_t>::length(Path));
  }
  std::vector<UINT8> System20(20, 's');
  EFI_FILE_PROTOCOL *Plain = nullptr;
  ASSERT_EQ(Open(u"system.dat", &Plain), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Plain) == System20);

  std::map<std::u16string, UINT64> Listed = dirtest::ListedSizes(Root);
  for (const char16_t *Name : {u"loop-a", u"loop-b", u"outside", u"absolute", u"dangling", u"win-absolute",
                               u"junction"}) {
    EXPECT_EQ(Listed.count(Name), 0u) << std::string(Name, Name + std::char_traits<char16_t>::length(Name));
  }
  for (const char16_t *Name : {u"file-link", u"chain", u"win-relative"}) {
    EXPECT_EQ(Listed[Name], Contents.size());
  }
  EXPECT_EQ(Listed.count(u"dir-link"), 1u);
  EXPECT_EQ(Listed[u"system.dat"], 20u);
  EFI_FILE_PROTOCOL *SubDir = nullptr;
  ASSERT_EQ(Open(u"sub", &SubDir), EFI_SUCCESS);
  std::map<std::u16string, UINT64> InSub = dirtest::ListedSizes(SubDir);
  EXPECT_EQ(InSub[u"up"], Contents.size());
  // A link to a directory above it opens, but is not listed.
  EXPECT_EQ(InSub.count(u"ancestor"), 0u);
  EFI_FILE_PROTOCOL *Above = nullptr;
  ASSERT_EQ(Open(u"sub\\ancestor", &Above), EFI_SUCCESS);
  EXPECT_EQ(RecordOf(NodeOf(Above)), Vol.Root());
}

// Forty links are followed in one Open; the forty-first ends it.
TEST_F(LinkTest, FortyLinksPerOpen) {
  NtfsFixture Vol;
  Vol.AddFile(Vol.Root(), u"target", {'t'});
  for (int I = 1; I <= 41; I++) {
    std::u16string Next = I == 1 ? u"target" : u"link" + std::u16string(1, u'A' + (I - 2) / 26) +
                                                   std::u16string(1, u'a' + (I - 2) % 26);
    AddInterixLink(Vol, Vol.Root(), u"link" + std::u16string(1, u'A' + (I - 1) / 26) +
                                        std::u16string(1, u'a' + (I - 1) % 26),
                   Next);
  }
  Mount(Vol.Build());
  // linkAa is the first link (to the target), so the 40th link from the
  // target is link number 40 and the 41st is link number 41.
  EXPECT_EQ(Open(u"linkBn"), EFI_SUCCESS);  // 40th: 26 + 14
  EXPECT_EQ(Open(u"linkBo"), EFI_NOT_FOUND);
}

}  // namespace
