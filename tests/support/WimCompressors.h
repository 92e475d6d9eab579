// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The XPRESS and LZX compressors of the system's WIM library, for round
// trips in tests only. Built when the library is found (KORRIN_HAVE_WIMLIB);
// without it Available() is false and the round-trip tests skip.

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace codectest {

enum class WimCodec { Xpress, Lzx };

bool WimAvailable();

// Plain compressed as one chunk of at most ChunkSize bytes at the given
// level, or nothing when the compressor declines (output not smaller than
// Room bytes).
std::optional<std::vector<uint8_t>> WimCompress(WimCodec Codec, std::size_t ChunkSize, unsigned Level,
                                                const std::vector<uint8_t> &Plain, std::size_t Room);

}  // namespace codectest
