// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "BitWriter16.h"

#include <stdexcept>

namespace codectest {

std::size_t BitWriter16::Word(std::size_t Index) {
  while (Words_.size() <= Index) {
    Words_.push_back(Out_.size());
    Out_.push_back(0);
    Out_.push_back(0);
  }
  return Words_[Index];
}

void BitWriter16::Bits(uint32_t Value, unsigned Count) {
  for (unsigned I = Count; I > 0; I--) {
    unsigned Bit = (Value >> (I - 1)) & 1;
    std::size_t At = Word(FirstWord_ + Bits_ / 16);
    unsigned InWord = 15 - Bits_ % 16;  // the top bit of the word first
    if (Bit != 0) {
      Out_[At + InWord / 8] |= static_cast<uint8_t>(1u << (InWord % 8));
    }
    Bits_++;
  }
}

void BitWriter16::Byte(uint8_t Value) {
  // Words the decoder has loaded after reading Bits_ bits.
  std::size_t Loaded = (Bits_ + Keep_ + 15) / 16;
  if (Loaded < 2 * Keep_ / 16) {
    Loaded = 2 * Keep_ / 16;
  }
  if (Loaded > 0) {
    Word(FirstWord_ + Loaded - 1);
  }
  if (Keep_ == 0) {
    // The LZX decoder reads its bytes after the last word it loaded, and
    // its bits start again after them.
    FirstWord_ = Words_.size();
    Bits_ = 0;
  }
  Out_.push_back(Value);
}

void BitWriter16::PadForBytes() {
  unsigned Pad = Bits_ % 16 != 0 ? 16 - Bits_ % 16 : 16;
  Bits(0, Pad);
}

std::vector<uint8_t> BitWriter16::Finish() {
  if (Bits_ > 0) {
    Word(FirstWord_ + (Bits_ - 1) / 16);
  }
  return Out_;
}

std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t> &Lengths) {
  std::vector<uint32_t> Codes(Lengths.size(), 0);
  uint32_t Next = 0;
  for (unsigned Length = 1; Length <= 16; Length++) {
    for (std::size_t Symbol = 0; Symbol < Lengths.size(); Symbol++) {
      if (Lengths[Symbol] == Length) {
        Codes[Symbol] = Next++;
      }
    }
    Next <<= 1;
  }
  return Codes;
}

std::vector<uint8_t> EvenLengths(std::size_t SymbolCount, const std::vector<unsigned> &Used) {
  std::vector<uint8_t> Lengths(SymbolCount, 0);
  std::size_t N = Used.size();
  if (N == 1) {
    Lengths[Used[0]] = 1;
    return Lengths;
  }
  unsigned K = 0;
  while ((std::size_t{2} << K) <= N) {
    K++;
  }
  std::size_t Longer = 2 * (N - (std::size_t{1} << K));  // symbols of length K + 1, the rest K
  for (std::size_t I = 0; I < N; I++) {
    Lengths[Used[I]] = static_cast<uint8_t>(I < N - Longer ? K : K + 1);
  }
  return Lengths;
}

void HuffmanWriter::Put(BitWriter16 *W, unsigned Symbol) const {
  if (Lengths.at(Symbol) == 0) {
    throw std::invalid_argument("symbol has no code");
  }
  W->Bits(Codes[Symbol], Lengths[Symbol]);
}

}  // namespace codectest
