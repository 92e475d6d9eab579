// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "CodecChecks.h"

#include <gtest/gtest.h>

#include "CodecSamples.h"

namespace codectest {

// Runs a chunk decompressor supplied by the caller over shortened and intact streams, and reports
// each mismatch through gtest expectations, so the loops go on after a failure. Both checks return
// a count for the caller to test, because a run where no cut failed or no sample was compressed
// would otherwise look like a pass.
std::size_t CutsThatFail(const std::vector<UINT8> &Full, const std::vector<UINT8> &Plain, const ChunkDecompressor &D) {
  std::size_t Failed = 0;
  for (std::size_t Cut = 0; Cut < Full.size(); Cut++) {
    std::vector<UINT8> Input(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Cut));
    std::vector<UINT8> Out;
    EFI_STATUS Status = D(Input, static_cast<UINT32>(Plain.size()), &Out);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Out, Plain) << "cut to " << Cut;
    } else {
      EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED) << "cut to " << Cut;
      Failed++;
    }
  }
  return Failed;
}

std::size_t WimRoundTrips(WimCodec Codec, std::size_t ChunkSize, const std::vector<std::size_t> &Sizes,
                          const ChunkDecompressor &D) {
  std::size_t Compressed = 0;
  for (std::size_t Size : Sizes) {
    for (const auto &[Kind, Plain] : Samples(Size)) {
      for (unsigned Level : {10u, 50u, 100u}) {
        auto Input = WimCompress(Codec, ChunkSize, Level, Plain, Size + 1024);
        // A sample for which no compressed input comes back is skipped, not failed, and stays out
        // of the returned count.
        if (!Input) {
          continue;
        }
        Compressed++;
        std::vector<UINT8> Out;
        EXPECT_EQ(D(*Input, static_cast<UINT32>(Size), &Out), EFI_SUCCESS)
            << Kind << " " << Size << " in " << ChunkSize << " at " << Level;
        EXPECT_EQ(Out, Plain) << Kind << " " << Size << " in " << ChunkSize << " at " << Level;
      }
    }
  }
  return Compressed;
}

}  // namespace codectest
