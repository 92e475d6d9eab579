// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Damaged and hostile volumes found by fuzzing the driver: each case is the
// smallest volume that showed a fault, kept so the fault stays fixed.

#include "../../dir/DirectoryInternal.h"
#include "DirTestSupport.h"

namespace {

using namespace ntfsfix;

constexpr size_t kMftLcnField = 0x30;
constexpr UINT32 kBlockSize = 4096;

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

// The same for a directory's index blocks: a run at cluster 2^61 + 1 would
// wrap to cluster 1 and be read as the directory's first INDX block.
TEST_F(HardeningTest, IndexRunBeyondTheAddressRangeIsNotRead) {
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(64 * 1024, 0));
  BareVolume Volume(Fw, Disk, 512, 8);
  std::vector<UINT8> Runs = EncodeRuns({{(1ull << 61) + 1, 1}});
  Runs.resize(NTFS_NODE_RUNS_BYTES, 0);
  NTFS_STREAM_MAP Map;
  NtfsStartStreamMap(&Map, Runs.data(), NTFS_NODE_RUNS_BYTES);
  std::vector<UINT8> Block(kBlockSize);

  Disk->ClearReadLog();
  EXPECT_EQ(NtfsReadStream(Volume.Get(), &Map, 0, kBlockSize, Block.data(), NTFS_CLASS_INDEX), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Disk->ReadLog().empty());
}

}  // namespace
