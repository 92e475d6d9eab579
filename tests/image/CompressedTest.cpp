// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Compressed files of the volumes ntfs-3g compressed: read in the small
// pieces firmware clients use, every compression unit is read from the
// device once, and nothing but the file's own clusters is read.

#include "ImageTest.h"

#include <algorithm>

#include "Sha256.h"

namespace {

constexpr uint32_t kNtfsCompressed = 0x0800;
constexpr size_t kSmallPiece = 4096;
constexpr uint64_t kLargeFile = 100ull << 20;

}  // namespace

class ImageCompressedTest : public ImageTest {};

TEST_F(ImageCompressedTest, SmallReadsOfALargeFileReadEachUnitOnce) {
  bool Seen = false;
  ForEachImage([&](const image::Manifest &M) {
    for (const auto &E : M.Entries) {
      if (E.IsDirectory || (E.NtfsAttributes & kNtfsCompressed) == 0 || E.Size < kLargeFile || !M.Reachable(E)) {
        continue;
      }
      SCOPED_TRACE(E.Path);
      Seen = true;
      EFI_FILE_PROTOCOL *Root = AttachRoot(M);
      ASSERT_NE(Root, nullptr);
      EFI_FILE_PROTOCOL *File = Open(Root, image::DriverPath(E.Path));
      ASSERT_NE(File, nullptr);
      Disk_->ClearReadLog();

      Sha256 Ctx;
      Sha256Init(&Ctx);
      std::vector<uint8_t> Buffer(kSmallPiece);
      uint64_t Total = 0;
      for (;;) {
        UINTN Size = Buffer.size();
        ASSERT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS) << "after " << Total << " bytes";
        if (Size == 0) {
          break;
        }
        Sha256Update(&Ctx, Buffer.data(), Size);
        Total += Size;
      }
      CHAR8 Hex[65];
      Sha256FinalHex(&Ctx, Hex);
      EXPECT_EQ(Total, E.Size);
      EXPECT_EQ(std::string(Hex), E.Sha256);

      // The device reads cover the file's allocated clusters (the index
      // entry's allocated size, as NTFS writes it for compressed files)
      // once each: no byte was read twice.
      std::vector<std::pair<uint64_t, uint64_t>> Reads;
      for (const sim::ReadRecord &R : Disk_->ReadLog()) {
        Reads.emplace_back(R.Offset, R.Size);
      }
      std::sort(Reads.begin(), Reads.end());
      uint64_t ReadBytes = 0;
      for (size_t I = 0; I < Reads.size(); I++) {
        ReadBytes += Reads[I].second;
        if (I > 0) {
          ASSERT_LE(Reads[I - 1].first + Reads[I - 1].second, Reads[I].first) << "bytes read twice";
        }
      }
      EXPECT_EQ(ReadBytes, E.ListedAllocated);
      EXPECT_LT(Reads.size(), E.Size / kSmallPiece / 4) << "units were not kept between reads";
      Close(File);
      Close(Root);
      Detach();
    }
  });
  EXPECT_TRUE(Seen) << "no image holds a compressed file of " << kLargeFile << " bytes or more";
}
