// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Checks shared by the XPRESS and LZX tests, over a decompressor of one
// chunk: Decompress(Input, ChunkSize, &Out) with Out sized to ChunkSize.

#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Uefi.h"
#include "WimCompressors.h"

namespace codectest {

using ChunkDecompressor = std::function<EFI_STATUS(const std::vector<UINT8> &, UINT32, std::vector<UINT8> *)>;

// Decompresses Full cut to every shorter length. Each cut must fail with
// EFI_VOLUME_CORRUPTED or, when only look-ahead was cut, give Plain
// exactly (a test failure otherwise). Returns how many cuts failed.
std::size_t CutsThatFail(const std::vector<UINT8> &Full, const std::vector<UINT8> &Plain, const ChunkDecompressor &D);

// Every sample kind at each size compressed by the WIM library with chunks
// of ChunkSize at three levels, and decompressed by D to the same bytes (a
// test failure otherwise). Returns how many inputs the library compressed.
std::size_t WimRoundTrips(WimCodec Codec, std::size_t ChunkSize, const std::vector<std::size_t> &Sizes,
                          const ChunkDecompressor &D);

}  // namespace codectest
