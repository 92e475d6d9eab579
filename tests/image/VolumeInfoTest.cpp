// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What GetInfo says of each volume and of its root directory.

#include "ImageTest.h"

#include <cstring>

namespace {

// A label record keeps NTFS_LABEL_UNITS units with the terminator, so the
// longest NTFS label (128 units) loses its last unit.
std::u16string ExpectedLabel(const image::Manifest &M) {
  std::u16string Label = sim::ToUtf16(M.Label);
  return Label.substr(0, NTFS_LABEL_UNITS - 1);
}

}  // namespace

TEST_F(ImageTest, VolumeLabelAndRootInformationMatchTheVolume) {
  ForEachImage([&](const image::Manifest &M) {
    EFI_FILE_PROTOCOL *Root = AttachRoot(M);
    if (Root == nullptr) {
      return;
    }
    alignas(8) UINT8 Buffer[SIZE_OF_EFI_FILE_SYSTEM_INFO + 2 * NTFS_LABEL_UNITS];
    UINTN Size = sizeof(Buffer);
    EFI_GUID LabelId = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;
    ASSERT_EQ(Root->GetInfo(Root, &LabelId, &Size, Buffer), EFI_SUCCESS);
    EXPECT_EQ(sim::ToUtf16(sim::ToUtf8(reinterpret_cast<const CHAR16 *>(Buffer))), ExpectedLabel(M));

    Size = sizeof(Buffer);
    EFI_GUID SystemId = EFI_FILE_SYSTEM_INFO_ID;
    ASSERT_EQ(Root->GetInfo(Root, &SystemId, &Size, Buffer), EFI_SUCCESS);
    EFI_FILE_SYSTEM_INFO System;
    std::memcpy(&System, Buffer, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    EXPECT_TRUE(System.ReadOnly);
    EXPECT_EQ(System.BlockSize, M.ClusterSize);
    EXPECT_EQ(sim::ToUtf8(reinterpret_cast<const CHAR16 *>(Buffer + SIZE_OF_EFI_FILE_SYSTEM_INFO)),
              sim::ToUtf8(ExpectedLabel(M)));

    // The root's facts come from the $FILE_NAME of its own record.
    std::string Name = "unset";
    EFI_FILE_INFO Info = ImageTest::Info(Root, &Name);
    EXPECT_EQ(Info.Size, SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16));
    EXPECT_EQ(Name, "");
    ListedFile AsListed{"", Info};
    image::Entry RootEntry = M.Entries.front();
    RootEntry.NtfsAttributes = EFI_FILE_DIRECTORY;  // the nameless root keeps only the directory bit
    ExpectListed(RootEntry, AsListed);
    Close(Root);
    Detach();
  });
}
