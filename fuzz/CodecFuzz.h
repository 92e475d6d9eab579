// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The decompressor fuzzers' common frame. An input is a 2-byte
// little-endian size selector and then the compressed bytes, each in a
// heap block of exactly its size so that AddressSanitizer sees any read or
// write outside them. Every input is decompressed twice, into output
// buffers filled with different bytes: on success the two must agree, so
// nothing the caller's buffer held before can reach the result.

#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Uefi.h"

namespace korrinfuzz {

constexpr size_t kSelectorBytes = 2;

// Decompress(Input, InputSize, Output, OutputSize, &Produced) -> EFI_STATUS
template <typename Decompress>
void RunCodec(const uint8_t *Data, size_t Size, uint32_t MaxOutput, Decompress D) {
  if (Size < kSelectorBytes) {
    return;
  }
  uint32_t OutputSize = (static_cast<uint32_t>(Data[0] | (Data[1] << 8)) % MaxOutput) + 1;
  std::vector<uint8_t> Input(Data + kSelectorBytes, Data + Size);
  std::unique_ptr<uint8_t[]> Runs[2];
  EFI_STATUS Status[2];
  UINT32 Produced[2];
  for (int Run = 0; Run < 2; Run++) {
    Runs[Run].reset(new uint8_t[OutputSize]);
    std::memset(Runs[Run].get(), Run == 0 ? 0x00 : 0xFF, OutputSize);
    Status[Run] = D(Input.data(), static_cast<UINT32>(Input.size()), Runs[Run].get(), OutputSize, &Produced[Run]);
  }
  if (Status[0] != Status[1]) {
    std::abort();
  }
  if (Status[0] == EFI_SUCCESS &&
      (Produced[0] != Produced[1] || Produced[0] > OutputSize ||
       std::memcmp(Runs[0].get(), Runs[1].get(), OutputSize) != 0)) {
    std::abort();
  }
  if (Status[0] != EFI_SUCCESS && Status[0] != EFI_VOLUME_CORRUPTED) {
    std::abort();
  }
}

}  // namespace korrinfuzz
