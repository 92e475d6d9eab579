// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Writers of hand-made XPRESS and LZX streams for tests: 16-bit
// little-endian words filled from the top bit down, plain bytes placed
// where the decoder will look for them, and canonical Huffman codes.
//
// Keep is the decoder's look-ahead: 16 for XPRESS (32 bits loaded at the
// start, never fewer than 16 after a read, so a plain byte follows every
// word loaded by then), 0 for LZX (words loaded as needed).

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codectest {

class BitWriter16 {
 public:
  explicit BitWriter16(unsigned Keep) : Keep_(Keep) {}
  // The low Count bits of Value (Count <= 32), top bit first.
  void Bits(uint32_t Value, unsigned Count);
  // A plain byte where the decoder reads its next one.
  void Byte(uint8_t Value);
  // Zero bits up to the next word, or a whole word when already on one (LZX
  // before an uncompressed block).
  void PadForBytes();
  // The stream with every word written so far.
  std::vector<uint8_t> Finish();
  std::size_t BitCount() const { return Bits_; }

 private:
  std::size_t Word(std::size_t Index);
  unsigned Keep_;
  std::size_t Bits_ = 0;          // bits written since the last plain bytes
  std::size_t FirstWord_ = 0;     // the word Bits_ counts from
  std::vector<std::size_t> Words_;  // byte position of each word
  std::vector<uint8_t> Out_;
};

// Canonical codes for the given lengths (0: symbol unused), as the decoder
// assigns them: by length, then by symbol.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t> &Lengths);

// Lengths giving a complete code over the symbols in Used (the others 0):
// as even as a complete code can be; a single symbol gets length 1.
std::vector<uint8_t> EvenLengths(std::size_t SymbolCount, const std::vector<unsigned> &Used);

struct HuffmanWriter {
  std::vector<uint8_t> Lengths;
  std::vector<uint32_t> Codes;
  explicit HuffmanWriter(const std::vector<uint8_t> &L) : Lengths(L), Codes(CanonicalCodes(L)) {}
  void Put(BitWriter16 *W, unsigned Symbol) const;
};

}  // namespace codectest
