// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// An LZNT1 writer for tests: hand-made chunks item by item, and a small
// greedy compressor over whole units built on it.
//
//   lznt1test::ChunkWriter C;
//   C.Literal('a'); C.Match(1, 40);      // "a" then 40 more 'a's
//   std::vector<UINT8> Unit = C.Finish(); // header + data
//
// Match() encodes whatever it is given as far as the token's fields allow,
// so tests can write references the decompressor must refuse.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lznt1test {

// The widest length field at output position Position into a chunk, as the
// format splits the 16-bit token there.
unsigned LengthBits(unsigned Position);

class ChunkWriter {
 public:
  void Literal(uint8_t Byte);
  // Offset >= 1 and Length >= 3, each within the field at the current position.
  void Match(unsigned Offset, unsigned Length);
  // The output position the next item stands at.
  unsigned Position() const { return Position_; }
  std::size_t DataSize() const { return Data_.size(); }
  // The chunk with its header (compressed flag set), as it lies on disk.
  std::vector<uint8_t> Finish() const;

 private:
  void Flag(bool Reference);
  std::vector<uint8_t> Data_;
  std::size_t FlagAt_ = 0;
  unsigned Items_ = 8;
  unsigned Position_ = 0;
};

// A header for DataSize bytes of chunk data, compressed or stored.
std::vector<uint8_t> ChunkHeader(std::size_t DataSize, bool Compressed);

// A stored chunk: its header and the bytes as they are.
std::vector<uint8_t> StoredChunk(const uint8_t *Bytes, std::size_t Size);

// The unit compressed chunk by chunk (greedy longest match; a chunk that
// does not shrink is stored), without a terminating zero header.
std::vector<uint8_t> CompressUnit(const std::vector<uint8_t> &Plain);

}  // namespace lznt1test
