// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// GetInfo: EFI_FILE_INFO of files, directories and the root, EFI_FILE_SYSTEM_INFO,
// the volume label and its cache.

#include <algorithm>
#include <cstring>

#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;

// Checks GetInfo for file, file system and volume label queries against NTFS images built in
// memory. A test builds an image with NtfsFixture, mounts it and sends queries mostly through
// Query, which gives the driver a buffer at an odd address filled with one pattern byte. The
// expected sizes are a fixed header, where the type has one, plus the name or label in UTF-16 with
// its NUL. The label tests share the mounted volume's caches, so they empty the cluster cache
// before they watch the device's reads or make them fail. After a swapped medium the volume has to
// be opened again before its new label is asked for.
constexpr UINT8 kUntouched = 0xCC;
constexpr UINT64 kCreated = 125962560000000000ull;   // 2000-02-29 00:00:00
constexpr UINT64 kModified = 132538032000000000ull;  // 2020-12-30 12:00:00
constexpr UINT64 kAccessed = 132854058000000000ull;  // 2021-12-31 06:30:00

// A caller's buffer that starts at an odd address, to show the records are
// written without assuming alignment, and that shows what was written.
struct OddBuffer {
  // One byte more than Size is allocated, so Data() can start at the second byte and still have
  // Size bytes behind it. With a Size of 0, Data() is a one-past-the-end pointer that must not be
  // written.
  explicit OddBuffer(size_t Size) : Storage(Size + 1, kUntouched) {}
  UINT8 *Data() { return Storage.data() + 1; }
  // Looks at the spare leading byte too, so a write just before the buffer shows as well. A write
  // of the pattern value itself would not show.
  bool Untouched() const {
    return std::all_of(Storage.begin(), Storage.end(), [](UINT8 Byte) { return Byte == kUntouched; });
  }
  std::vector<UINT8> Storage;
};

// Builds UTF-16 units from little-endian byte pairs, because the buffer may start at an odd
// address where reading a char16_t directly is not portable. The bytes 0x61 0x00 give u'a'. Units
// has to include the NUL when the caller wants that compared too.
std::u16string NameAt(const UINT8 *Bytes, size_t Units) {
  std::u16string Name;
  for (size_t I = 0; I < Units; I++) {
    Name.push_back(static_cast<char16_t>(Bytes[2 * I] | Bytes[2 * I + 1] << 8));
  }
  return Name;
}

class InfoTest : public dirtest::DirTest {
protected:
  // Runs GetInfo of Type with a buffer of exactly Size bytes.
  EFI_STATUS Query(EFI_FILE_PROTOCOL *File, const EFI_GUID &Type, UINTN Size, OddBuffer *Out, UINTN *Reported) {
    *Out = OddBuffer(Size);
    *Reported = Size;
    // Reported goes in as the buffer's size and comes back as what the driver reports. Out was
    // replaced above, so pointers from an earlier Data() no longer hold.
    return File->GetInfo(File, &Type, Reported, Out->Data());
  }

  // The label through EFI_FILE_SYSTEM_VOLUME_LABEL, asking for its size first.
  std::u16string Label(EFI_FILE_PROTOCOL *File) {
    UINTN Size = 0;
    EXPECT_EQ(File->GetInfo(File, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    OddBuffer Buffer(Size);
    EFI_STATUS Status = File->GetInfo(File, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, Buffer.Data());
    EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    // Size counts the NUL, which is left out of the result: 256 bytes are 128 units, of which 127
    // are returned.
    return NameAt(Buffer.Data(), Size / 2 - 1);
  }

  // The empty label, in EFI_FILE_SYSTEM_INFO and by itself, and not cached.
  void ExpectEmptyLabel() {
    OddBuffer Buffer(0);
    UINTN Size = 0;
    // The buffer is larger than needed, so the reported size has to come down from 100 to the 36
    // header bytes plus 2 for the NUL.
    ASSERT_EQ(Query(Root, EFI_FILE_SYSTEM_INFO_ID, 100, &Buffer, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, 38u);
    EFI_FILE_SYSTEM_INFO Info;
    std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
    EXPECT_EQ(Info.Size, 38u);
    EXPECT_EQ(Buffer.Data()[36] | Buffer.Data()[37], 0);

    EXPECT_EQ(Query(Root, EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 0, &Buffer, &Size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, 2u);
    ASSERT_EQ(Query(Root, EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 2, &Buffer, &Size), EFI_SUCCESS);
    EXPECT_EQ(Buffer.Data()[0] | Buffer.Data()[1], 0);
    EXPECT_FALSE(Volume()->LabelValid);
  }

  // Forgets every cached cluster, so the next record read shows in the read log.
  void DropClusterCache() {
    // The blocks stay on the list with their buffers. First and end being equal leaves each with
    // an empty byte range, so it holds no offset.
    for (NTFS_CACHE_BLOCK *Block : NtfsCacheList(&Volume()->CacheBlocks)) {
      Block->FirstByte = 0;
      Block->EndByte = 0;
    }
  }
};

TEST_F(InfoTest, FileInfoFollowsTheSizeRuleAndMapsTheEntry) {
  NtfsFixture Vol;
  FileOptions Options;
  // The third time is the record's change time, for which EFI_FILE_INFO has no field. It is in the
  // year 2000, so taking it for the modification or access time would fail the year checks below.
  Options.Time = {kCreated, kModified, kCreated, kAccessed};
  // NTFS's low attribute bits are those of EFI_FILE_INFO.
  Options.Attributes = static_cast<UINT32>(EFI_FILE_HIDDEN | EFI_FILE_ARCHIVE);
  Vol.AddFile(Vol.Root(), u"a.txt", std::vector<UINT8>(3000, 'x'), Options);
  Mount(Vol.Build());
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(u"a.txt", &File), EFI_SUCCESS);

  OddBuffer Buffer(0);
  UINTN Size = 0;
  // No room at all, then one byte too little: 80 header bytes plus 6 units of 2 bytes for "a.txt"
  // and its NUL make 92.
  for (UINTN Short : {UINTN{0}, UINTN{91}}) {
    EXPECT_EQ(Query(File, EFI_FILE_INFO_ID, Short, &Buffer, &Size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, 92u);
    EXPECT_TRUE(Buffer.Untouched());
  }
  ASSERT_EQ(Query(File, EFI_FILE_INFO_ID, 92, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 92u);
  EFI_FILE_INFO Info;
  std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Info.Size, 92u);
  EXPECT_EQ(Info.FileSize, 3000u);
  // The allocated size is 3000 rounded up to whole clusters, not the length of the data.
  EXPECT_EQ(Info.PhysicalSize, 4096u);
  EXPECT_EQ(Info.Attribute, EFI_FILE_HIDDEN | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Info.CreateTime.Year, 2000);
  EXPECT_EQ(Info.CreateTime.Day, 29);
  EXPECT_EQ(Info.ModificationTime.Year, 2020);
  EXPECT_EQ(Info.ModificationTime.Hour, 12);
  EXPECT_EQ(Info.LastAccessTime.Year, 2021);
  EXPECT_EQ(Info.LastAccessTime.Minute, 30);
  // The explicit length keeps the NUL in the expected string. Built from the literal alone, it
  // would end after 5 units.
  EXPECT_EQ(NameAt(Buffer.Data() + SIZE_OF_EFI_FILE_INFO, 6), std::u16string(u"a.txt\0", 6));
}

// NTFS refreshes the times in directory index entries lazily; the file's
// own $STANDARD_INFORMATION holds the true ones. A handle reports those, a
// listing the index's, as the volume's own system lists them.
TEST_F(InfoTest, HandleTimesComeFromTheRecordListingsFromTheIndex) {
  NtfsFixture Vol;
  UINT64 File = Vol.AddFile(Vol.Root(), u"a.txt", {1, 2, 3});
  UINT64 Dir = Vol.AddDirectory(Vol.Root(), u"d");
  // The new times go into the records' own attribute, while the listing is still expected to show
  // DefaultTime. That difference tells the two sources apart.
  for (UINT64 Record : {File, Dir, NTFS_ROOT_RECORD}) {
    Attribute *Standard = Vol.RecordAt(Record).Find(NTFS_ATTR_STANDARD_INFORMATION);
    ASSERT_NE(Standard, nullptr);
    Put64(Standard->Value, 0x00, kCreated);
    Put64(Standard->Value, 0x08, kModified);
    // The field at 0x10, skipped here, is the record's change time, which no check below uses.
    Put64(Standard->Value, 0x18, kAccessed);
  }
  Mount(Vol.Build());

  // A failed ASSERT leaves just this lambda, so the handles after it are still checked. 200 bytes
  // are enough for all three answers: 92 for "a.txt", 84 for "d" and 82 for the root's empty name.
  auto ExpectOwnTimes = [&](EFI_FILE_PROTOCOL *Handle, const char *What) {
    SCOPED_TRACE(What);
    OddBuffer Buffer(0);
    UINTN Size = 0;
    ASSERT_EQ(Query(Handle, EFI_FILE_INFO_ID, 200, &Buffer, &Size), EFI_SUCCESS);
    EFI_FILE_INFO Info;
    std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_INFO);
    EXPECT_EQ(Info.CreateTime.Year, 2000);
    EXPECT_EQ(Info.ModificationTime.Year, 2020);
    EXPECT_EQ(Info.LastAccessTime.Year, 2021);
  };
  EFI_FILE_PROTOCOL *Handle = nullptr;
  ASSERT_EQ(Open(u"a.txt", &Handle), EFI_SUCCESS);
  ExpectOwnTimes(Handle, "file");
  ASSERT_EQ(Open(u"d", &Handle), EFI_SUCCESS);
  ExpectOwnTimes(Handle, "directory");
  ExpectOwnTimes(Root, "root");

  EFI_TIME Indexed;
  // The expected year comes from the same conversion the driver offers, so the checks follow
  // DefaultTime if that changes.
  NtfsTimeToEfiTime(&Indexed, DefaultTime);
  for (const dirtest::ListedEntry &Entry : dirtest::ListEntries(Root)) {
    if (Entry.Name == u"a.txt" || Entry.Name == u"d") {
      EXPECT_EQ(Entry.Info.CreateTime.Year, Indexed.Year) << sim::ToUtf8(Entry.Name.c_str());
      EXPECT_EQ(Entry.Info.ModificationTime.Year, Indexed.Year);
      EXPECT_EQ(Entry.Info.LastAccessTime.Year, Indexed.Year);
    }
  }
}

TEST_F(InfoTest, RootIsAPlainDirectoryButSubdirectoriesKeepTheirBits) {
  NtfsFixture Vol;
  DirOptions Hidden;
  Hidden.Attributes = NTFS_FILE_ATTR_HIDDEN | NTFS_FILE_ATTR_SYSTEM;
  Vol.AddDirectory(Vol.Root(), u"sys", Hidden);
  Mount(Vol.Build());

  OddBuffer Buffer(0);
  UINTN Size = 0;
  // The root's name is empty, so the answer is 80 header bytes plus one NUL: 82.
  ASSERT_EQ(Query(Root, EFI_FILE_INFO_ID, 82, &Buffer, &Size), EFI_SUCCESS);
  EFI_FILE_INFO Info;
  std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Info.Size, 82u);
  EXPECT_EQ(Info.Attribute, EFI_FILE_DIRECTORY);
  EXPECT_EQ(Info.FileSize, 0u);
  EXPECT_EQ(Info.PhysicalSize, 0u);
  EXPECT_EQ(NameAt(Buffer.Data() + SIZE_OF_EFI_FILE_INFO, 1), std::u16string(1, u'\0'));

  EFI_FILE_PROTOCOL *Sys = nullptr;
  ASSERT_EQ(Open(u"sys", &Sys), EFI_SUCCESS);
  // "sys" and its NUL are 4 units, so 80 + 8 = 88 bytes.
  ASSERT_EQ(Query(Sys, EFI_FILE_INFO_ID, 88, &Buffer, &Size), EFI_SUCCESS);
  std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Info.Attribute, EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM);
}

TEST_F(InfoTest, UnknownInformationTypeIsUnsupported) {
  NtfsFixture Vol;
  Mount(Vol.Build());
  OddBuffer Buffer(0);
  UINTN Size = 0;
  // A valid GUID that names a protocol, not an information type. 512 bytes rule out a short buffer
  // as the reason for the refusal.
  EXPECT_EQ(Query(Root, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 512, &Buffer, &Size), EFI_UNSUPPORTED);
  EXPECT_TRUE(Buffer.Untouched());
}

TEST_F(InfoTest, FileSystemInfoCarriesTheLabel) {
  // 512-byte sectors, 8 to a cluster, give the BlockSize of 4096 checked below.
  NtfsFixture Vol(Geometry{512, 8});
  Vol.SetLabel(u"DATA");
  Mount(Vol.Build());

  OddBuffer Buffer(0);
  UINTN Size = 0;
  // One byte short: 36 header bytes plus 5 units for "DATA" and its NUL make 46.
  EXPECT_EQ(Query(Root, EFI_FILE_SYSTEM_INFO_ID, 45, &Buffer, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 46u);
  EXPECT_TRUE(Buffer.Untouched());

  ASSERT_EQ(Query(Root, EFI_FILE_SYSTEM_INFO_ID, 46, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 46u);
  EFI_FILE_SYSTEM_INFO Info;
  std::memcpy(&Info, Buffer.Data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(Info.Size, 46u);
  EXPECT_TRUE(Info.ReadOnly);
  // The unary plus passes the field's value, so EXPECT_EQ binds no reference to the field itself.
  EXPECT_EQ(Info.VolumeSize, +Volume()->VolumeSize);
  EXPECT_EQ(Info.FreeSpace, 0u);
  EXPECT_EQ(Info.BlockSize, 4096u);
  EXPECT_EQ(NameAt(Buffer.Data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, 5), std::u16string(u"DATA\0", 5));
}

TEST_F(InfoTest, VolumeWithoutVolumeNameHasTheEmptyLabel) {
  NtfsFixture Vol;
  auto &Attributes = Vol.RecordAt(NTFS_VOLUME_RECORD).Attributes;
  // The attribute has to go before Build, so that the image has a volume record without any name,
  // not one with a name of length zero.
  Attributes.erase(std::remove_if(Attributes.begin(), Attributes.end(),
                                  [](const NtfsFixture::Attribute &A) { return A.Type == NTFS_ATTR_VOLUME_NAME; }),
                   Attributes.end());
  Mount(Vol.Build());

  ExpectEmptyLabel();
}

TEST_F(InfoTest, LabelIsReadOncePerMedium) {
  NtfsFixture Vol;
  Vol.SetLabel(u"FIRST");
  sim::DiskOptions Removable;
  Removable.Removable = TRUE;
  Mount(Vol.Build(), Removable);
  EXPECT_EQ(Label(Root), u"FIRST");

  // Without this, the second query could be served from a cached cluster, and an empty read log
  // would prove nothing about the label's own cache.
  DropClusterCache();
  Mounted.Disk->ClearReadLog();
  EXPECT_EQ(Label(Root), u"FIRST");
  EXPECT_TRUE(Mounted.Disk->ReadLog().empty()) << "the cached label was read again";

  NtfsFixture Other;
  Other.SetLabel(u"SECOND");
  Mounted.Disk->SwapMedium(Other.Build());
  EFI_FILE_PROTOCOL *NewRoot = nullptr;
  // This open has to notice the swap and mount the new medium. A label kept from the old one would
  // still answer "FIRST".
  ASSERT_EQ(Mounted.Fs->OpenVolume(Mounted.Fs, &NewRoot), EFI_SUCCESS);
  Opened.push_back(NewRoot);
  EXPECT_EQ(Label(NewRoot), u"SECOND");
}

TEST_F(InfoTest, LongLabelIsCutTo127Units) {
  NtfsFixture Vol;
  std::u16string Long(200, u'L');
  Vol.SetLabel(Long);
  Mount(Vol.Build());

  EXPECT_EQ(Label(Root), Long.substr(0, 127));
  OddBuffer Buffer(0);
  UINTN Size = 0;
  // 127 units and the NUL are 256 bytes, so 255 is one short. The size asked for is that of the
  // cut label, not of the 200 units on disk.
  EXPECT_EQ(Query(Root, EFI_FILE_SYSTEM_VOLUME_LABEL_ID, 255, &Buffer, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 256u);
  EXPECT_TRUE(Buffer.Untouched());
  ASSERT_EQ(Query(Root, EFI_FILE_SYSTEM_INFO_ID, 400, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_SYSTEM_INFO + 256);
  EXPECT_EQ(Buffer.Data()[Size - 2] | Buffer.Data()[Size - 1], 0);
}

// A record 3 that cannot be read or checked reports the empty label, and
// that is not cached: the label appears once the record reads again.
// A damaged record 3 says the volume has no label; a device error says
// nothing about it, so it is the query's answer. Neither is cached.
TEST_F(InfoTest, DamagedVolumeRecordGivesTheEmptyLabelADeviceErrorFailsTheQuery) {
  NtfsFixture Vol;
  Vol.SetLabel(u"DATA");
  std::vector<UINT8> Image = Vol.Build();
  UINT64 Record3 = Vol.RecordOffset(NTFS_VOLUME_RECORD);
  Mount(Image);

  DropClusterCache();
  // Overwrites the record's signature on the disk. The cache was emptied first, because a copy of
  // the good record there would hide the damage.
  std::memcpy(&Mounted.Disk->Bytes()[Record3], "BAAD", 4);
  ExpectEmptyLabel();
  UINTN Size = 0;

  std::copy_n(Image.begin() + Record3, 4, Mounted.Disk->Bytes().begin() + Record3);
  // The query above may have cached the damaged bytes. They must go, so that the next query
  // reaches the failing device.
  DropClusterCache();
  Mounted.Disk->FailReadsAt(Record3, Vol.RecordSize(), EFI_DEVICE_ERROR);
  for (const EFI_GUID *Type : {&EFI_FILE_SYSTEM_INFO_ID, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID}) {
    OddBuffer Out(0);
    EXPECT_EQ(Query(Root, *Type, 300, &Out, &Size), EFI_DEVICE_ERROR);
  }
  EXPECT_EQ(+Volume()->LabelValid, 0);

  Mounted.Disk->ClearFaults();
  // The right label after both failures shows that neither left an empty label behind in the
  // cache.
  EXPECT_EQ(Label(Root), u"DATA");
}

TEST_F(InfoTest, MediumLostDuringTheQueryReportsTheHandleStatus) {
  NtfsFixture Vol;
  Vol.SetLabel(u"DATA");
  Mount(Vol.Build());
  // Makes the first query below reach the device and find the medium gone. The queries after it
  // use a handle that has already been cut off.
  DropClusterCache();
  Mounted.Disk->RemoveMedium();

  for (const EFI_GUID *Type : {&EFI_FILE_SYSTEM_INFO_ID, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &EFI_FILE_INFO_ID}) {
    OddBuffer Buffer(0);
    UINTN Size = 0;
    EXPECT_EQ(Query(Root, *Type, 400, &Buffer, &Size), EFI_NO_MEDIA);
  }
}

}  // namespace
