// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "CodecSamples.h"

#include <algorithm>
#include <random>

namespace codectest {

std::vector<uint8_t> SampleText(std::size_t Size) {
  static const char Words[] = "the quick brown fox jumps over the lazy dog; boot managers load kernels. ";
  std::vector<uint8_t> B;
  std::mt19937 Rng(7);
  while (B.size() < Size) {
    std::size_t At = Rng() % (sizeof(Words) - 10);
    B.insert(B.end(), Words + At, Words + At + 1 + Rng() % 9);
  }
  B.resize(Size);
  return B;
}

std::vector<uint8_t> SampleRandom(std::size_t Size, unsigned Seed) {
  std::mt19937 Rng(Seed);
  std::vector<uint8_t> B(Size);
  for (uint8_t &Byte : B) {
    Byte = static_cast<uint8_t>(Rng());
  }
  return B;
}

namespace {

// Text with pieces of random bytes every 3000 bytes.
std::vector<uint8_t> Mixed(std::size_t Size) {
  std::vector<uint8_t> B = SampleText(Size);
  for (std::size_t I = 0; I < Size; I += 3000) {
    std::vector<uint8_t> R = SampleRandom(std::min<std::size_t>(700, Size - I), static_cast<unsigned>(I));
    std::copy(R.begin(), R.end(), B.begin() + static_cast<std::ptrdiff_t>(I));
  }
  return B;
}

// Short instruction-like runs with relative calls (E8 and a 32-bit
// displacement) to a few targets, up to the last bytes.
std::vector<uint8_t> Calls(std::size_t Size) {
  std::mt19937 Rng(11);
  std::vector<uint8_t> B;
  const uint8_t Body[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x31, 0xC0};
  while (B.size() < Size) {
    B.insert(B.end(), Body, Body + 1 + Rng() % sizeof(Body));
    int32_t Target = static_cast<int32_t>(Rng() % 4) * 0x400 - static_cast<int32_t>(B.size());
    B.push_back(0xE8);
    for (int I = 0; I < 4; I++) {
      B.push_back(static_cast<uint8_t>(static_cast<uint32_t>(Target) >> (8 * I)));
    }
  }
  B.resize(Size);
  return B;
}

// 8-byte records from a few dozen kinds: repeats at offsets that are
// multiples of 8, which LZX codes best in aligned-offset blocks.
std::vector<uint8_t> Records(std::size_t Size) {
  std::mt19937 Pick(13);
  std::vector<uint8_t> B(Size);
  unsigned Kind = 0;
  for (std::size_t I = 0; I < Size; I++) {
    if (I % 8 == 0) {
      Kind = static_cast<unsigned>(Pick() % 64);
    }
    B[I] = static_cast<uint8_t>((Kind * 0x9E3779B1u) >> (I % 8 * 4));
  }
  return B;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> Samples(std::size_t Size) {
  return {{"text", SampleText(Size)},
          {"zeros", std::vector<uint8_t>(Size, 0)},
          {"random", SampleRandom(Size, static_cast<unsigned>(Size))},
          {"mixed", Mixed(Size)},
          {"calls", Calls(Size)},
          {"records", Records(Size)}};
}

}  // namespace codectest
