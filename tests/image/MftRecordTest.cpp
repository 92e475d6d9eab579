// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Every MFT record a manifest names is found through the $MFT stream, read
// and fixed up on a volume the driver mounted; records past $MFT are not.

#include "ImageTest.h"
#include "ntfs/OnDisk.h"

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
      }
      // Its attributes, in the base record or wherever its attribute list puts them.
      NTFS_ATTRIBUTES Attributes{};
      EXPECT_EQ(NtfsOpenAttributes(Volume, E.Record, &Attributes), EFI_SUCCESS);
      NtfsBytes Attribute{};
      EXPECT_EQ(NtfsFindFileAttribute(&Attributes, NTFS_ATTR_FILE_NAME, nullptr, &Attribute).What, NtfsFoundIt);
      EXPECT_EQ((E.IsDirectory ? NtfsFindFileAttribute(&Attributes, NTFS_ATTR_INDEX_ROOT, u"$I30", &Attribute)
                               : NtfsFindFileAttribute(&Attributes, NTFS_ATTR_DATA, nullptr, &Attribute))
                    .What,
                NtfsFoundIt);
      NtfsCloseAttributes(&Attributes);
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
