// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// MFT records: locating them through the runs of $MFT, reading them through
// the cache, their fixups, and the attribute search with its views. Byte
// buffers are vectors of exactly the size under test, so a read past their
// end is an AddressSanitizer error.

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "DriverTest.h"
#include "NtfsFixture.h"

using namespace ntfsfix;

namespace {

// Offset of the 32-bit number a record stores about itself. Comparing it with the number asked for
// proves that the right record came back, which a status of EFI_SUCCESS alone would not.
constexpr UINT32 RecordNumberField = 0x2C;
// Offset of the 16-bit field that says where the first attribute starts. The damaged walks below
// overwrite it.
constexpr UINT32 FirstAttributeField = 0x14;

// ---- Locating and reading records -------------------------------------------

class MftRecordTest : public DriverTest {
protected:
  // Builds Vol with bare records at Numbers, puts it on a disk and makes a
  // hand-made volume over it that knows the runs of $MFT.
  void Load(NtfsFixture &Vol, const std::vector<UINT64> &Numbers = {}) {
    // Records have to be added before Build, which lays out the image the disk is made from.
    for (UINT64 Number : Numbers) {
      Vol.AddRecord(Number);
    }
    Image = Vol.Build();
    Disk = Fw.AddMemoryDisk(Image);
    Volume = std::make_unique<BareVolume>(Fw, Disk, Vol);
  }

  // Needs Load first, since the buffer takes its size from the volume. The buffer is zeroed so
  // that bytes of an earlier record cannot satisfy a check, and the read log is cleared so that it
  // shows just the device reads this call caused.
  EFI_STATUS ReadRecord(UINT64 Reference) {
    Record.assign(Volume->Get()->RecordSize, 0);
    Disk->ClearReadLog();
    return NtfsReadMftRecord(Volume->Get(), Reference, Record.data());
  }

  std::vector<UINT64> DeviceReads() const {
    std::vector<UINT64> Offsets;
    for (const sim::ReadRecord &Read : Disk->ReadLog()) {
      Offsets.push_back(Read.Offset);
    }
    return Offsets;
  }

  // The volume as it was built, with stride ends still protected; a record read through the driver
  // is compared with it.
  std::vector<UINT8> Image;
  sim::Disk *Disk = nullptr;
  std::unique_ptr<BareVolume> Volume;
  // Overwritten by each ReadRecord, so a test that compares two reads has to copy the first.
  std::vector<UINT8> Record;
};

// One geometry, one record number and the sectors expected for it. With 4096-byte clusters,
// 1024-byte records and a run {4, 64}, record 5 starts at byte 5120 of $MFT, which is byte 1024 of
// its second cluster. That is cluster 5 on disk, byte 21504, sector 42.
struct Location {
  const char *What;
  UINT16 BytesPerSector;
  UINT8 SectorsPerCluster;
  UINT32 RecordSize;
  std::vector<RunSpec> MftRuns;
  UINT64 Number;
  std::vector<UINT64> Sectors;  // where each piece of the record starts
};

TEST_F(MftRecordTest, RecordsAreLocatedThroughTheRunsOfMft) {
  // In the straddling case record 63 covers sectors 126 and 127 of $MFT. The first run holds 127
  // sectors, so sector 126 is 32 + 126 = 158 and sector 127 opens the next run at 400. In the
  // three-run case record 2 covers sectors 16 to 23: 16 to 20 lie at 48 to 52, 21 at 300, and 22
  // and 23 from 500.
  const Location Cases[] = {
      {"one run at cluster 4", 512, 8, 1024, {{4, 64}}, 5, {42}},
      {"record 0", 512, 8, 1024, {{4, 64}}, 0, {32}},
      {"last record of a first run", 512, 8, 1024, {{100, 2}, {500, 64}}, 7, {814}},
      {"first record of a second run", 512, 8, 1024, {{100, 2}, {500, 64}}, 8, {4000}},
      {"runs of length 0 are passed over", 512, 8, 1024, {{100, 2}, {300, 0}, {500, 64}}, 9, {4002}},
      {"512-byte clusters, end of a run", 512, 1, 1024, {{32, 128}, {400, 200}}, 63, {158}},
      {"512-byte clusters, next run", 512, 1, 1024, {{32, 128}, {400, 200}}, 64, {400}},
      {"record straddling two runs", 512, 1, 1024, {{32, 127}, {400, 200}}, 63, {158, 400}},
      {"4096-byte sectors", 4096, 1, 4096, {{8, 64}}, 3, {11}},
      {"4096-byte records on 512-byte sectors", 512, 8, 4096, {{4, 64}}, 9, {104}},
      {"4096-byte records over three runs", 512, 1, 4096, {{32, 21}, {300, 1}, {500, 200}}, 2, {48, 300, 500}},
  };
  for (const Location &C : Cases) {
    SCOPED_TRACE(C.What);
    Geometry G(C.BytesPerSector, C.SectorsPerCluster);
    G.RecordSize = C.RecordSize;
    G.MftRuns = C.MftRuns;
    NtfsFixture Vol(G);
    if (C.Number >= NTFS_FIRST_USER_RECORD) {
      Vol.AddRecord(C.Number);  // the system records exist already
    }
    std::vector<UINT8> Bytes = Vol.Build();
    // A new disk and volume for each case, so no cluster cached by the previous case can stand in
    // for a device read.
    sim::Disk *D = Fw.AddMemoryDisk(Bytes);
    BareVolume V(Fw, D, Vol);
    std::vector<UINT8> Buffer(C.RecordSize);
    ASSERT_EQ(NtfsReadMftRecord(V.Get(), C.Number, Buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(Get32(Buffer, RecordNumberField), C.Number);

    std::vector<UINT64> Reads;
    for (const sim::ReadRecord &Read : D->ReadLog()) {
      Reads.push_back(Read.Offset);
    }
    ASSERT_GE(Reads.size(), C.Sectors.size());
    UINT32 ClusterSize = UINT32(C.BytesPerSector) * C.SectorsPerCluster;
    for (size_t I = 0; I < C.Sectors.size(); I++) {
      UINT64 Byte = C.Sectors[I] * C.BytesPerSector;
      // Device reads are expected to start on cluster boundaries, so the sector is rounded down to
      // its cluster: sector 42 is byte 21504, and the read to look for is at 20480.
      EXPECT_NE(std::find(Reads.begin(), Reads.end(), Byte / ClusterSize * ClusterSize), Reads.end())
          << "no read of the cluster holding sector " << C.Sectors[I];
    }
    if (C.Sectors.size() > 1) {
      // Read as one range from its first sector, the second half would come
      // from the clusters after the first run instead.
      EXPECT_EQ(std::find(Reads.begin(), Reads.end(), (C.MftRuns[0].Lcn + C.MftRuns[0].Clusters) * ClusterSize),
                Reads.end());
    }
  }
}

TEST_F(MftRecordTest, SequenceNumberIsIgnoredAndTheCacheKeepsOnDiskBytes) {
  NtfsFixture Vol;
  UINT64 File = Vol.AddFile(Vol.Root(), u"a.txt", {1, 2, 3});
  Load(Vol);
  // The upper 16 bits of a file reference are the sequence number and the lower 48 the record
  // number. 0xBEEF must neither change the record found nor make the read fail.
  ASSERT_EQ(ReadRecord(File | (0xBEEFull << 48)), EFI_SUCCESS);
  std::vector<UINT8> First = Record;
  EXPECT_EQ(Get32(First, RecordNumberField), File);

  ASSERT_EQ(ReadRecord(File), EFI_SUCCESS);
  EXPECT_TRUE(Disk->ReadLog().empty()) << "the record's cluster is cached";
  EXPECT_EQ(Record, First) << "fixups are applied to every copy handed out";
  EXPECT_NE(Record, Vol.RecordImage(Image, File)) << "the copy is fixed up, the disk is not";
}

TEST_F(MftRecordTest, StructuralFailuresAreNotFoundDeviceErrorsPassUp) {
  NtfsFixture Vol;
  UINT64 Torn = Vol.AddFile(Vol.Root(), u"torn", {});
  UINT64 Foreign = Vol.AddFile(Vol.Root(), u"foreign", {});
  UINT64 Unread = Vol.AddFile(Vol.Root(), u"unreadable", {});
  Load(Vol);
  // Number of records the first run can hold, so Capacity - 1 is the last one inside it and
  // Capacity the first outside. A run of 64 clusters of 4096 bytes with 1024-byte records would
  // give 256.
  UINT64 Capacity = Vol.MftRuns()[0].Clusters * Vol.ClusterSize() / Vol.RecordSize();
  // The second stride of one record no longer ends with the update sequence
  // number; another record carries no FILE signature.
  Vol.PatchRecord(Disk->Bytes(), Torn, 1022, {0x12, 0x34});
  Vol.PatchRecord(Disk->Bytes(), Foreign, 0, {'B', 'A', 'A', 'D'});

  struct Case {
    const char *What;
    UINT64 Reference;
  };
  const Case Cases[] = {
      {"a record never written reads as zeros", Capacity - 1},
      {"the first record past the runs", Capacity},
      {"a record number far past the runs", NTFS_RECORD_NUMBER_MASK},
      {"torn stride", Torn},
      {"no FILE signature", Foreign},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(ReadRecord(C.Reference), EFI_NOT_FOUND) << C.What;
  }
  // The record's cluster is read afresh, and the device fails.
  for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume->Get()->CacheBlocks)) {
    // An empty byte range makes the block match no offset while it stays in the list. Without
    // this, the cluster of Unread could still be cached from the reads above and the device would
    // not be asked.
    Block->FirstByte = 0;
    Block->EndByte = 0;
  }
  Disk->FailReadsAt(Vol.RecordOffset(Unread), 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadRecord(Unread), EFI_DEVICE_ERROR);
  // Given directly to NtfsApplyFixups, the torn record is EFI_VOLUME_CORRUPTED; NtfsReadMftRecord
  // reports the same damage as EFI_NOT_FOUND.
  std::vector<UINT8> Bytes = Vol.RecordImage(Disk->Bytes(), Torn);
  EXPECT_EQ(NtfsApplyFixups(Bytes.data(), static_cast<UINT32>(Bytes.size())), EFI_VOLUME_CORRUPTED);
}

TEST_F(MftRecordTest, RecordSizeFallsBackTo1024) {
  NtfsFixture Vol;
  UINT64 File = Vol.AddFile(Vol.Root(), u"a", {});
  Load(Vol);
  // Cleared only after Load. ReadRecord would now size its buffer to 0 bytes, so the test calls
  // NtfsReadMftRecord with a buffer of its own.
  Volume->Get()->RecordSize = 0;
  // Exactly the fallback size, so a larger one would write past the end.
  std::vector<UINT8> Buffer(1024);
  ASSERT_EQ(NtfsReadMftRecord(Volume->Get(), File, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Get32(Buffer, RecordNumberField), File);
}

// ---- Fixups -------------------------------------------------------------------

// A FILE or INDX buffer of Size bytes with its update sequence array at
// UsaOffset: Count words, U first, then the true stride ends 0xA100 + i;
// every stride ends with U on disk.
std::vector<UINT8> Protected(const char *Signature, UINT32 Size, UINT16 UsaOffset, UINT16 Count, UINT16 U) {
  std::vector<UINT8> Bytes(Size, 0x5A);
  std::memcpy(Bytes.data(), Signature, 4);
  Put16(Bytes, 4, UsaOffset);
  Put16(Bytes, 6, Count);
  Put16(Bytes, UsaOffset, U);
  // Count includes the sequence number itself, so 1024 bytes with two strides need 3 words and
  // 4096 bytes need 9. A Count too large for Size writes just the strides that fit: with Count 4
  // and 1024 bytes the loop ends at I = 3, since 1536 is past the end. The header still claims 4.
  for (UINT32 I = 1; I < Count && 512 * I <= Size; I++) {
    Put16(Bytes, UsaOffset + 2 * I, static_cast<UINT16>(0xA100 + I));
    Put16(Bytes, 512 * I - 2, U);
  }
  Bytes.resize(Size);  // an array placed past the end is cut off there
  return Bytes;
}

TEST(Fixups, EveryStrideGetsItsTrueEndOnce) {
  struct Case {
    const char *Signature;
    UINT32 Size;
    UINT16 UsaOffset;
    UINT16 Count;
  };
  const Case Cases[] = {{"FILE", 1024, 0x30, 3}, {"INDX", 4096, 0x28, 9}, {"FILE", 4096, 0x30, 9}};
  for (const Case &C : Cases) {
    std::vector<UINT8> Bytes = Protected(C.Signature, C.Size, C.UsaOffset, C.Count, 7);
    ASSERT_EQ(NtfsApplyFixups(Bytes.data(), C.Size), EFI_SUCCESS) << C.Signature << C.Size;
    for (UINT32 I = 1; I < C.Count; I++) {
      // For 1024 bytes, offsets 510 and 1022 now hold 0xA101 and 0xA102 in place of 7.
      EXPECT_EQ(Get16(Bytes, 512 * I - 2), 0xA100 + I);
    }
    // The zeroed sequence number marks the buffer as done. Without it, a second pass would compare
    // the restored stride ends with 7 and take the buffer for torn.
    EXPECT_EQ(Get16(Bytes, C.UsaOffset), 0u);
    std::vector<UINT8> Once = Bytes;
    EXPECT_EQ(NtfsApplyFixups(Bytes.data(), C.Size), EFI_SUCCESS);
    EXPECT_EQ(Bytes, Once) << "a second application changes nothing";
  }
}

TEST(Fixups, DamagedOrForeignBuffersAreRefused) {
  struct Case {
    const char *What;
    std::vector<UINT8> Bytes;
    EFI_STATUS Expected;
    // False for the torn buffer, whose first stride matches and may be restored before the second
    // is found wrong.
    bool Untouched;
  };
  std::vector<UINT8> Torn = Protected("FILE", 1024, 0x30, 3, 7);
  Put16(Torn, 1022, 8);
  // The stride ends are 0 and match the sequence number, while the array holds 0xA101 and 0xA102.
  // If the strides were processed despite the 0, the buffer would change.
  std::vector<UINT8> Zero = Protected("FILE", 1024, 0x30, 3, 0);
  const Case Cases[] = {
      {"foreign signature", Protected("BAAD", 1024, 0x30, 3, 7), EFI_NOT_FOUND, true},
      {"second stride torn", Torn, EFI_VOLUME_CORRUPTED, false},
      {"count 0", Protected("FILE", 1024, 0x30, 0, 7), EFI_VOLUME_CORRUPTED, true},
      {"array past the buffer", Protected("FILE", 1024, 1020, 3, 7), EFI_VOLUME_CORRUPTED, true},
      {"stride past the buffer", Protected("INDX", 1024, 0x28, 4, 7), EFI_VOLUME_CORRUPTED, true},
      {"no room for the header", {'F', 'I', 'L', 'E', 0x30, 0}, EFI_VOLUME_CORRUPTED, true},
      {"sequence number 0: already fixed up", Zero, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    // Fixups work in place, so C.Bytes is kept as the reference for the comparison.
    std::vector<UINT8> Bytes = C.Bytes;
    EXPECT_EQ(NtfsApplyFixups(Bytes.data(), static_cast<UINT32>(Bytes.size())), C.Expected) << C.What;
    if (C.Untouched) {
      EXPECT_EQ(Bytes, C.Bytes) << C.What;
    }
  }
}

// ---- Attribute search -----------------------------------------------------------

// A record holding $STANDARD_INFORMATION, $FILE_NAME and $INDEX_ALLOCATION
// (each value starting with a byte naming it), then the end marker. Patch
// damages the plain record before it is returned.
std::vector<UINT8> ThreeAttributes(std::function<void(std::vector<UINT8> &)> Patch = nullptr) {
  NtfsFixture Builder;
  ntfsfix::Record R;
  R.Attributes.push_back(Resident(NTFS_ATTR_STANDARD_INFORMATION, std::vector<UINT8>(72, 0x10)));
  // A 70-byte value is padded to 72 in the record, which is why the offsets below add 72 for this
  // attribute too.
  R.Attributes.push_back(Resident(NTFS_ATTR_FILE_NAME, std::vector<UINT8>(70, 0x30)));
  Attribute Index = NonResident(NTFS_ATTR_INDEX_ALLOCATION, {}, u"$I30");
  Index.Runs = {{40, 1}};
  Index.RealSize = 4096;
  R.Attributes.push_back(Index);
  R.Patch = Patch;
  return Builder.SerializeRecord(20, R);
}

// Offsets of the attributes of a ThreeAttributes record and of its end marker.
constexpr UINT32 FirstAttribute = 0x38;
// The offsets come to 0x38, 0x98, 0xF8 and 0x148. Each resident attribute has a 0x18-byte header;
// the third takes 0x40 bytes of header, 8 for its name and 8 for its padded runs.
constexpr UINT32 SecondAttribute = FirstAttribute + 0x18 + 72;
constexpr UINT32 ThirdAttribute = SecondAttribute + 0x18 + 72;
constexpr UINT32 EndMarker = ThirdAttribute + 0x50;

TEST(Attributes, SearchStopsAtLargerTypesAndTheEndMarker) {
  std::vector<UINT8> Plain = ThreeAttributes();
  // These two checks tie the offset constants to the layout the builder produces, so a change
  // there fails here first. The tests below patch fields through the same constants.
  ASSERT_EQ(Get16(Plain, FirstAttributeField), FirstAttribute);
  ASSERT_EQ(Get32(Plain, EndMarker), 0xFFFFFFFFu);
  // Attributes out of order behind the ones they would be found past, and
  // an attribute after the end marker: a search stops before reaching them.
  std::vector<UINT8> Bytes = ThreeAttributes([](std::vector<UINT8> &Record) {
    // The stray is a well-formed copy of the first attribute, retyped as 0xB0, the type of
    // $BITMAP. It sits just behind the marker's eight bytes, so a walk that stepped over the
    // marker would find it.
    std::vector<UINT8> Stray(Record.begin() + FirstAttribute, Record.begin() + SecondAttribute);
    Put32(Stray, 0, 0xB0);
    std::copy(Stray.begin(), Stray.end(), Record.begin() + EndMarker + 8);
  });

  struct Case {
    UINT8 Type;
    EFI_STATUS Expected;
    UINT32 Offset;
  };
  // The record holds types 0x10, 0x30 and 0xA0 in that order. A search for 0x20 can end at 0x30
  // and one for $INDEX_ROOT, 0x90, at 0xA0; $BITMAP is larger than all three and gets as far as
  // the marker.
  const Case Cases[] = {
      {NTFS_ATTR_STANDARD_INFORMATION, EFI_SUCCESS, FirstAttribute},
      {NTFS_ATTR_FILE_NAME, EFI_SUCCESS, SecondAttribute},
      {NTFS_ATTR_INDEX_ALLOCATION, EFI_SUCCESS, ThirdAttribute},
      {NTFS_ATTR_INDEX_ROOT, EFI_NOT_FOUND, 0},
      {NTFS_ATTR_BITMAP, EFI_NOT_FOUND, 0},
      {0x20, EFI_NOT_FOUND, 0},
  };
  for (const Case &C : Cases) {
    const UINT8 *Found = nullptr;
    EXPECT_EQ(NtfsFindAttribute(Bytes.data(), static_cast<UINT32>(Bytes.size()), C.Type, &Found), C.Expected)
        << "type " << int(C.Type);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Found, Bytes.data() + C.Offset) << "type " << int(C.Type);
    }
  }
}

// A damaged walk fails without reading outside the record: every case
// searches for $INDEX_ALLOCATION, the last attribute.
TEST(Attributes, DamagedWalksEndInNotFound) {
  struct Case {
    const char *What;
    std::function<void(std::vector<UINT8> &)> Patch;
    // Both the length the buffer is cut to and the length the search is told.
    UINT32 Size;
  };
  // A length of 0 would keep a walk on the same attribute forever. The length past the record is
  // 784, so the third attribute would end at 248 + 784 = 1032, 8 bytes too far. Adding 0xFFFFFFF8
  // to offset 152 in 32 bits gives 144, which lies inside the record but behind the walk, so a
  // check of the sum alone would accept it.
  const Case Cases[] = {
      {"length 0 before the wanted type", [](auto &R) { Put32(R, SecondAttribute + 4, 0); }, 1024},
      {"length below a header", [](auto &R) { Put32(R, SecondAttribute + 4, 8); }, 1024},
      {"length past the record", [](auto &R) { Put32(R, ThirdAttribute + 4, 1024 - ThirdAttribute + 8); }, 1024},
      {"length wrapping the offset", [](auto &R) { Put32(R, SecondAttribute + 4, 0xFFFFFFF8); }, 1024},
      {"first attribute past the record", [](auto &R) { Put16(R, FirstAttributeField, 1024); }, 1024},
      {"header cut by the record's end", [](auto &R) { Put16(R, FirstAttributeField, 1024 - 8); }, 1024},
      {"record ends inside the wanted attribute", nullptr, ThirdAttribute + 0x20},
      {"record ends before the wanted attribute's header", nullptr, ThirdAttribute + 8},
      {"record too short for the first-attribute offset", nullptr, FirstAttributeField + 1},
  };
  for (const Case &C : Cases) {
    std::vector<UINT8> Bytes = ThreeAttributes(C.Patch);
    Bytes.resize(C.Size);
    const UINT8 *Found = nullptr;
    EXPECT_EQ(NtfsFindAttribute(Bytes.data(), C.Size, NTFS_ATTR_INDEX_ALLOCATION, &Found), EFI_NOT_FOUND) << C.What;
  }
}

TEST(Attributes, ViewsStayInsideTheAttribute) {
  std::vector<UINT8> Bytes = ThreeAttributes();
  // Name and Index point into Bytes. The Put64 calls below overwrite bytes already there; anything
  // that made the vector grow could leave both pointers dangling.
  const UINT8 *Name = Bytes.data() + SecondAttribute;
  const UINT8 *Index = Bytes.data() + ThirdAttribute;

  // The attribute's length includes the two bytes of padding, while the value's length of 70 does
  // not.
  EXPECT_EQ(NtfsAttributeBytes(Name).Length, 0x18u + 72);
  NtfsBytes Value;
  ASSERT_EQ(NtfsResidentValue(Name, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value.Data, Name + 0x18);
  EXPECT_EQ(Value.Length, 70u);
  NTFS_DATA_SIZES Sizes{};
  ASSERT_EQ(NtfsAttributeSizes(Name, &Sizes), EFI_SUCCESS);
  // A resident attribute has no separate size fields, so all three sizes are the length of its
  // value.
  EXPECT_EQ(Sizes.AllocatedSize, 70u);
  EXPECT_EQ(Sizes.RealSize, 70u);
  EXPECT_EQ(Sizes.InitializedSize, 70u);

  NtfsBytes Runs;
  ASSERT_EQ(NtfsAttributeRuns(Index, &Runs), EFI_SUCCESS);
  EXPECT_EQ(Runs.Data, Index + 0x48);  // after the header and the name "$I30"
  EXPECT_EQ(Runs.Data + Runs.Length, Index + 0x50);
  // 0x11 announces one byte of length and one of cluster offset: 1 cluster at 0x28 = 40, the run
  // given to the builder. The 0 ends the list, and the rest up to 0x50 is padding.
  EXPECT_EQ(std::vector<UINT8>(Runs.Data, Runs.Data + 4), (std::vector<UINT8>{0x11, 0x01, 0x28, 0x00}));
  // Three different values, so that sizes read from each other's fields would show.
  Put64(Bytes, ThirdAttribute + 0x28, 8192);
  Put64(Bytes, ThirdAttribute + 0x30, 5000);
  Put64(Bytes, ThirdAttribute + 0x38, 3000);
  ASSERT_EQ(NtfsAttributeSizes(Index, &Sizes), EFI_SUCCESS);
  EXPECT_EQ(Sizes.AllocatedSize, 8192u);
  EXPECT_EQ(Sizes.RealSize, 5000u);
  EXPECT_EQ(Sizes.InitializedSize, 3000u);

  EXPECT_EQ(NtfsResidentValue(Index, &Value), EFI_NOT_FOUND) << "non-resident";
  EXPECT_EQ(NtfsAttributeRuns(Name, &Runs), EFI_NOT_FOUND) << "resident";

  struct Case {
    const char *What;
    UINT32 Field;
    UINT32 Value;
    UINT32 Width;
    const UINT8 *Attribute;
  };
  // Both resident cases miss by one byte: the attribute is 0x18 + 72 = 96 bytes long, a value of
  // 73 bytes would end at 97, and the other value would start at 97. The run offset equals the
  // attribute's length of 0x50, which leaves no byte for even the end of the list.
  const Case Damaged[] = {
      {"value longer than the attribute", 0x10, 73, 4, Name},
      {"value offset past the attribute", 0x14, 0x18 + 72 + 1, 2, Name},
      {"run offset at the attribute's end", 0x20, 0x50, 2, Index},
  };
  for (const Case &C : Damaged) {
    std::vector<UINT8> Copy = Bytes;
    UINT32 At = static_cast<UINT32>(C.Attribute - Bytes.data()) + C.Field;
    C.Width == 4 ? Put32(Copy, At, C.Value) : Put16(Copy, At, static_cast<UINT16>(C.Value));
    // C.Attribute points into Bytes, so its distance from the start is used to find the same
    // attribute in Copy.
    const UINT8 *Attr = Copy.data() + (C.Attribute - Bytes.data());
    EXPECT_EQ(C.Attribute == Name ? NtfsResidentValue(Attr, &Value) : NtfsAttributeRuns(Attr, &Runs), EFI_NOT_FOUND)
        << C.What;
    // The sizes of a resident attribute depend on its value and fail with it. Those of a
    // non-resident one have fields of their own, which a bad run offset does not touch.
    EXPECT_EQ(NtfsAttributeSizes(Attr, &Sizes), C.Attribute == Name ? EFI_NOT_FOUND : EFI_SUCCESS) << C.What;
  }
}

// Records with random bytes written over their headers and attribute
// headers: whatever the search and the views return, they stay inside the
// record (AddressSanitizer watches every read).
TEST(Attributes, DamagedRecordsNeverLeadOutsideThem) {
  std::vector<UINT8> Plain = ThreeAttributes();
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 Random(11);
  const UINT8 Types[] = {NTFS_ATTR_STANDARD_INFORMATION, NTFS_ATTR_FILE_NAME, NTFS_ATTR_DATA,
                         NTFS_ATTR_INDEX_ROOT,           NTFS_ATTR_INDEX_ALLOCATION, NTFS_ATTR_BITMAP};
  for (int Round = 0; Round < 3000; Round++) {
    std::vector<UINT8> Bytes = Plain;
    for (int Hits = 1 + Random() % 6; Hits > 0; Hits--) {
      // About half the hits go to the first 0x30 bytes, the record header; the others fall
      // anywhere up to the end marker's eight bytes.
      UINT32 At = Random() % 2 == 0 ? Random() % 0x30 : Random() % (EndMarker + 8);
      Bytes[At] = static_cast<UINT8>(Random());
    }
    // Between 336 and 1023 bytes: the attributes and the end marker always fit, but the size
    // rarely matches what the header says.
    Bytes.resize(EndMarker + 8 + Random() % (1024 - EndMarker - 8));
    UINT32 Size = static_cast<UINT32>(Bytes.size());
    // The status is ignored on purpose of coverage: a refused buffer is searched as well, because
    // the search must hold up without valid fixups.
    NtfsApplyFixups(Bytes.data(), Size);
    for (UINT8 Type : Types) {
      const UINT8 *Found = nullptr;
      if (NtfsFindAttribute(Bytes.data(), Size, Type, &Found) != EFI_SUCCESS) {
        continue;
      }
      NtfsBytes View = NtfsAttributeBytes(Found);
      ASSERT_GE(View.Data, Bytes.data());
      ASSERT_LE(View.Data + View.Length, Bytes.data() + Size);
      NtfsBytes Part;
      NTFS_DATA_SIZES Sizes;
      // Either view may refuse a damaged attribute. Only a view that reports success has to lie
      // inside the attribute.
      if (NtfsResidentValue(Found, &Part) == EFI_SUCCESS || NtfsAttributeRuns(Found, &Part) == EFI_SUCCESS) {
        ASSERT_GE(Part.Data, View.Data);
        ASSERT_LE(Part.Data + Part.Length, View.Data + View.Length);
      }
      // Called for the reads it makes; with random fields no particular sizes can be expected.
      NtfsAttributeSizes(Found, &Sizes);
    }
  }
}

}  // namespace
