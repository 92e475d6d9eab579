// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Every MFT record a manifest names is found through the $MFT stream, read
// and fixed up on a volume the driver mounted; records past $MFT are not.

#include "ImageTest.h"

namespace {

constexpr UINT64 kSequenceBits = 0xBEEFull << 48;

// Records the $MFT stream holds.
UINT64 MftRecordCount(NTFS_VOLUME *Volume) { return Volume->Mft.Size / Volume->RecordSize; }

}  // namespace

TEST_F(ImageTest, EveryRecordOfTheManifestReadsWithItsAttributes) {
  ForEachImage([&](const image::Manifest &M) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    EFI_FILE_PROTOCOL *Root = AttachRoot(M, &Fs);
    if (Root == nullptr) {
      return;
    }
    NTFS_VOLUME *Volume = VolumeOf(Fs);
    const UINT32 RecordSize = Volume->RecordSize;
    EXPECT_EQ(RecordSize, M.RecordSize);
    std::vector<UINT8> Record(RecordSize);
    for (const auto &E : M.Entries) {
      SCOPED_TRACE(E.Path);
      // The high 16 bits of a reference are its sequence number, not part of the record number.
      for (UINT64 Reference : {E.Record, E.Record | kSequenceBits}) {
        ASSERT_EQ(NtfsReadMftRecord(Volume, Reference, Record.data()), EFI_SUCCESS);
        const UINT8 *Attribute = nullptr;
        EXPECT_EQ(NtfsFindAttribute(Record.data(), RecordSize, NTFS_ATTR_FILE_NAME, &Attribute), EFI_SUCCESS);
        UINT32 Content = E.IsDirectory ? NTFS_ATTR_INDEX_ROOT : NTFS_ATTR_DATA;
        EXPECT_EQ(NtfsFindAttribute(Record.data(), RecordSize, Content, &Attribute), EFI_SUCCESS);
      }
    }
    const UINT64 Count = MftRecordCount(Volume);
    EXPECT_GT(Count, M.Entries.back().Record);
    for (UINT64 Beyond : {Count, Count + 1, Count + 4096, NTFS_RECORD_NUMBER_MASK}) {
      EXPECT_EQ(NtfsReadMftRecord(Volume, Beyond, Record.data()), EFI_NOT_FOUND) << "record " << Beyond;
    }
    Close(Root);
    Detach();
  });
}
