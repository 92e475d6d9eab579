// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// make-codec-seeds DIR: seed inputs for the decompressor fuzzers, in
// DIR/lznt1, DIR/xpress and DIR/lzx: the test samples compressed by the
// test LZNT1 compressor and (when it is installed) by the WIM library,
// each behind the size selector that asks for exactly its size.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CodecSamples.h"
#include "Lznt1Compressor.h"
#include "WimCompressors.h"

namespace {

void Write(const std::filesystem::path &Dir, const std::string &Name, size_t OutputSize,
           const std::vector<uint8_t> &Compressed) {
  std::filesystem::create_directories(Dir);
  std::ofstream File(Dir / Name, std::ios::binary);
  uint32_t Selector = static_cast<uint32_t>(OutputSize - 1);
  File.put(static_cast<char>(Selector & 0xFF)).put(static_cast<char>(Selector >> 8));
  File.write(reinterpret_cast<const char *>(Compressed.data()), static_cast<std::streamsize>(Compressed.size()));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path Dir = argv[1];
  for (size_t Size : {size_t{1}, size_t{100}, size_t{4097}, size_t{16384}, size_t{32768}, size_t{65536}}) {
    for (const auto &[Kind, Plain] : codectest::Samples(Size)) {
      std::string Name = Kind + "-" + std::to_string(Size);
      size_t Unit = (Size + 4095) / 4096 * 4096;
      Write(Dir / "lznt1", Name, Unit, lznt1test::CompressUnit(Plain));
      if (Size <= 65536) {
        if (auto X = codectest::WimCompress(codectest::WimCodec::Xpress, 65536, 50, Plain, Size + 1024)) {
          Write(Dir / "xpress", Name, Size, *X);
        }
      }
      if (Size <= 32768) {
        if (auto L = codectest::WimCompress(codectest::WimCodec::Lzx, 32768, 50, Plain, Size + 1024)) {
          Write(Dir / "lzx", Name, Size, *L);
        }
      }
    }
  }
  return 0;
}
