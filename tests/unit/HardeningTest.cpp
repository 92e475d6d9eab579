// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Damaged and hostile volumes found by fuzzing the driver: each case is the
// smallest volume that showed a fault, kept so the fault stays fixed.

#include "../../dir/DirectoryInternal.h"
#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;

constexpr size_t kMftLcnField = 0x30;

class HardeningTest : public dirtest::DirTest {};

// A cluster whose first sector lies past 2^64 is on no disk. Multiplied out
// in 64 bits its sector number wraps around to a real one, so a volume
// whose $MFT lies nowhere would mount from whatever is there: it must fail
// as a volume whose $MFT lies just short of the wrap does.
TEST_F(HardeningTest, MftBeyondTheAddressRangeIsNotRead) {
  struct Case {
    const char *Name;
    UINT64 Added;  // to the true MftLcn; 8 sectors per cluster
  };
  const Case Cases[] = {
      {"sector past 2^63", 1ull << 60},
      {"sector wrapping to the true $MFT", 1ull << 61},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    NtfsFixture Vol(Geometry{512, 8});
    Vol.AddFile(Vol.Root(), u"a.txt", {1, 2, 3});
    std::vector<UINT8> Image = Vol.Build();
    Put64(Image, kMftLcnField, Get64(Image, kMftLcnField) + C.Added);

    ASSERT_EQ(MountImage(Fw, std::move(Image), &Mounted), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Handle = nullptr;
    EXPECT_EQ(Mounted.Fs->OpenVolume(Mounted.Fs, &Handle), EFI_INVALID_PARAMETER);
    if (Handle != nullptr) {
      Opened.push_back(Handle);
    }
    Unmount();
  }
}

// The same for any extent map: a run at cluster 2^61 + 1 (whose sector
// number would wrap to cluster 1) lies outside the volume and fails the
// map, so nothing is read through it.
TEST_F(HardeningTest, RunBeyondTheVolumeFailsTheExtentMap) {
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(64 * 1024, 0));
  BareVolume Volume(Fw, Disk, 512, 8);
  std::vector<UINT8> Attribute(0x40, 0);
  Attribute[NTFS_ATTR_NON_RESIDENT] = 1;
  Put16(Attribute, NTFS_ATTR_RUNS_OFFSET, 0x40);
  std::vector<UINT8> Runs = EncodeRuns({{(1ull << 61) + 1, 1}});
  Attribute.insert(Attribute.end(), Runs.begin(), Runs.end());
  Put32(Attribute, NTFS_ATTR_LENGTH, static_cast<UINT32>(Attribute.size()));

  NTFS_EXTENT_BUILDER Builder = {};
  EXPECT_EQ(NtfsAddExtents(Volume.Get(), &Builder, NtfsBytes(Attribute.data(), UINT32(Attribute.size()))),
            EFI_VOLUME_CORRUPTED);
  NtfsDropExtents(Volume.Get(), &Builder);
}

}  // namespace
