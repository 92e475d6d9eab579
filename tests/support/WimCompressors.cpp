// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "WimCompressors.h"

#include <map>
#include <tuple>

#ifdef KORRIN_HAVE_WIMLIB
#include <wimlib.h>
#endif

namespace codectest {

#ifdef KORRIN_HAVE_WIMLIB

// Compresses single chunks through wimlib when KORRIN_HAVE_WIMLIB is defined; otherwise the second
// pair of definitions reports no library and declines every chunk.
bool WimAvailable() { return true; }

std::optional<std::vector<uint8_t>> WimCompress(WimCodec Codec, std::size_t ChunkSize, unsigned Level,
                                                const std::vector<uint8_t> &Plain, std::size_t Room) {
  // One compressor per kind, size and level for the whole test run.
  struct Cache {
    std::map<std::tuple<WimCodec, std::size_t, unsigned>, wimlib_compressor *> Made;
    ~Cache() {
      for (auto &Entry : Made) {
        wimlib_free_compressor(Entry.second);
      }
    }
  };
  static Cache Compressors;
  // C refers to the map's own slot, so the compressor created through &C is cached at once. A key
  // seen for the first time starts as nullptr, which is what triggers creation.
  wimlib_compressor *&C = Compressors.Made[{Codec, ChunkSize, Level}];
  if (C == nullptr) {
    auto Type = Codec == WimCodec::Xpress ? WIMLIB_COMPRESSION_TYPE_XPRESS : WIMLIB_COMPRESSION_TYPE_LZX;
    if (wimlib_create_compressor(Type, ChunkSize, Level, &C) != 0) {
      C = nullptr;
      return std::nullopt;
    }
  }
  std::vector<uint8_t> Out(Room);
  std::size_t Size = wimlib_compress(Plain.data(), Plain.size(), Out.data(), Out.size(), C);
  // wimlib_compress returns 0 when the result does not fit in Room bytes; nullopt then lets the
  // caller store the chunk plainly.
  if (Size == 0) {
    return std::nullopt;
  }
  Out.resize(Size);
  return Out;
}

#else

bool WimAvailable() { return false; }

std::optional<std::vector<uint8_t>> WimCompress(WimCodec, std::size_t, unsigned, const std::vector<uint8_t> &,
                                                std::size_t) {
  return std::nullopt;
}

#endif

}  // namespace codectest
