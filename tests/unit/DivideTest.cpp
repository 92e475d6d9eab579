// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The division the 32-bit images use in place of a C runtime's, against the
// host compiler's own.

#include <gtest/gtest.h>

#include <stdint.h>

#include "driver/Divide64.h"

namespace {

// Runs NtfsDivideBits and NtfsDivide64 on chosen and generated operands and compares quotient and
// remainder with the host's own / and %. The named 64-bit cases go through both functions, and a
// sweep over all 64 by 64 pairs of bit lengths goes through NtfsDivide64. The 32-bit test puts
// fixed and swept operands through NtfsDivideBits. Both sweeps draw from one generator, each with
// its own constant seed, so a failing pair comes back on the next run. No divisor is zero, since
// the host's operators have no result for it.
struct DivideCase {
  const char *Name;
  uint64_t Dividend;
  uint64_t Divisor;
};

constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t k2To32 = 1ull << 32;

// The names end up in the failure trace. RemainderJustBelowDivisor shows how a case is derived:
// with D = 2^32 + 3, the dividend 3 * D - 1 is 2 * D + (D - 1), so the quotient is 2 and the
// remainder is D - 1, the largest there can be.
const DivideCase kCases[] = {
    {"DividendZero", 0, 1},
    {"DividendZeroLargestDivisor", 0, kMax},
    {"QuotientZeroSmall", 5, 7},
    {"QuotientZeroDivisorAbove2To32", k2To32, k2To32 + 1},
    {"QuotientZeroTopBit", 1ull << 63, kMax},
    {"QuotientOneEqual", kMax, kMax},
    {"QuotientOneJustAbove", k2To32 + 5, k2To32 + 1},
    {"LargestByOne", kMax, 1},
    {"LargestByTwo", kMax, 2},
    {"LargestByLargest32", kMax, UINT32_MAX},
    {"LargestBy2To32", kMax, k2To32},
    {"LargestByDivisorAbove2To32", kMax, k2To32 + 1},
    {"LargestByTopBit", kMax, 1ull << 63},
    {"TopBitByDivisorAbove2To32", 1ull << 63, (1ull << 33) - 1},
    {"HighWordsOnly", 0xFFFFFFFF00000000ull, k2To32},
    {"RemainderJustBelowDivisor", 3 * (k2To32 + 3) - 1, k2To32 + 3},
    {"NtfsTimeToSeconds", 133000000000000123ull, 10000000},
    {"ClusterOfOffset", 0x0000123456789A00ull, 4096 * 3},
    {"MixedBits", 0x123456789ABCDEF0ull, 0x0FEDCBA9},
    {"MixedBitsDivisorAbove2To32", 0xFEDCBA9876543210ull, 0x0000000123456789ull},
    {"Both32Bit", UINT32_MAX, 7},
    {"Both32BitEqual", UINT32_MAX, UINT32_MAX},
    {"DividendJustAbove32Bit", k2To32, 3},
};

TEST(Divide64, CasesMatchTheCompiler) {
  for (const DivideCase &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    NTFS_QUOTIENT<uint64_t> Bits = NtfsDivideBits(Case.Dividend, Case.Divisor);
    EXPECT_EQ(Bits.Quotient, Case.Dividend / Case.Divisor);
    EXPECT_EQ(Bits.Remainder, Case.Dividend % Case.Divisor);
    NTFS_QUOTIENT<uint64_t> Result = NtfsDivide64(Case.Dividend, Case.Divisor);
    EXPECT_EQ(Result.Quotient, Case.Dividend / Case.Divisor);
    EXPECT_EQ(Result.Remainder, Case.Dividend % Case.Divisor);
  }
}

// A fixed pseudo-random walk over operands of every pair of bit lengths, so
// that every distance between the operands' leading bits is met.
uint64_t NextRandom(uint64_t &State) {
  // The state is both the result and the input of the next call. A state of zero would stay zero
  // through all three steps, so the seed must not be zero.
  State ^= State << 13;
  State ^= State >> 7;
  State ^= State << 17;
  return State;
}

TEST(Divide64, EveryPairOfBitLengthsMatchesTheCompiler) {
  uint64_t State = 0x9E3779B97F4A7C15ull;
  for (int DividendBits = 1; DividendBits <= 64; DividendBits++) {
    for (int DivisorBits = 1; DivisorBits <= 64; DivisorBits++) {
      for (int Sample = 0; Sample < 8; Sample++) {
        // The top bit of each length set, the rest random.
        uint64_t Dividend = (NextRandom(State) >> (64 - DividendBits)) | 1ull << (DividendBits - 1);
        // With DivisorBits 5 the shift by 59 leaves 0 to 31, and setting bit 4 makes that 16 to
        // 31. The shift runs from 63 down to 0, so it stays below the operand's width, and the
        // divisor is at least 1.
        uint64_t Divisor = (NextRandom(State) >> (64 - DivisorBits)) | 1ull << (DivisorBits - 1);
        NTFS_QUOTIENT<uint64_t> Result = NtfsDivide64(Dividend, Divisor);
        ASSERT_EQ(Result.Quotient, Dividend / Divisor) << Dividend << " / " << Divisor;
        ASSERT_EQ(Result.Remainder, Dividend % Divisor) << Dividend << " % " << Divisor;
      }
    }
  }
}

TEST(Divide32, CasesAndEveryPairOfBitLengthsMatchTheCompiler) {
  const uint32_t Fixed[][2] = {
      {0, 1}, {5, 7}, {7, 5}, {UINT32_MAX, 1}, {UINT32_MAX, 2}, {UINT32_MAX, UINT32_MAX},
      {UINT32_MAX, 0x80000000u}, {0x80000000u, UINT32_MAX}, {0x80000000u, 3}, {1000000007u, 10},
  };
  for (const auto &Pair : Fixed) {
    NTFS_QUOTIENT<uint32_t> Result = NtfsDivideBits(Pair[0], Pair[1]);
    EXPECT_EQ(Result.Quotient, Pair[0] / Pair[1]) << Pair[0] << " / " << Pair[1];
    EXPECT_EQ(Result.Remainder, Pair[0] % Pair[1]) << Pair[0] << " % " << Pair[1];
  }
  uint64_t State = 0xD1B54A32D192ED03ull;
  for (int DividendBits = 1; DividendBits <= 32; DividendBits++) {
    for (int DivisorBits = 1; DivisorBits <= 32; DivisorBits++) {
      for (int Sample = 0; Sample < 8; Sample++) {
        // The shift is at least 32 here, so the cast to 32 bits drops nothing.
        uint32_t Dividend = static_cast<uint32_t>(NextRandom(State) >> (64 - DividendBits)) | 1u << (DividendBits - 1);
        uint32_t Divisor = static_cast<uint32_t>(NextRandom(State) >> (64 - DivisorBits)) | 1u << (DivisorBits - 1);
        NTFS_QUOTIENT<uint32_t> Result = NtfsDivideBits(Dividend, Divisor);
        ASSERT_EQ(Result.Quotient, Dividend / Divisor) << Dividend << " / " << Divisor;
        ASSERT_EQ(Result.Remainder, Dividend % Divisor) << Dividend << " % " << Divisor;
      }
    }
  }
}

}  // namespace
