// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Plain data of the kinds decompressor round trips need: text, zeros,
// random (incompressible), mixed, x86-like code full of call opcodes and
// 8-byte records.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace codectest {

std::vector<uint8_t> SampleText(std::size_t Size);
std::vector<uint8_t> SampleRandom(std::size_t Size, unsigned Seed);

// Every kind at the given size, named.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Samples(std::size_t Size);

}  // namespace codectest
