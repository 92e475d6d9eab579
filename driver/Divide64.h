// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Unsigned division built from shifts, compares and subtractions, for the
// 32-bit images: IA32 and 32-bit ARM have no instruction that divides a
// 64-bit value, and ARM none that divides at all, so their compilers call
// helper functions that a C runtime would provide. Ours (EfiDivideIa32.cpp,
// EfiDivideArm.cpp) are these functions behind the compilers' calling
// conventions, so nothing here may divide a value of the width it
// implements with / or %: that would call the helper itself. The host tests
// compare them with the compiler's own division.
//
// The divisor must not be 0: the helpers trap on it first, as the
// processors' own divide instructions do.

#pragma once

#include <stdint.h>

inline int NtfsLeadingZeros(uint32_t Value) { return __builtin_clz(Value); }
inline int NtfsLeadingZeros(uint64_t Value) { return __builtin_clzll(Value); }

template <typename T>
struct NTFS_QUOTIENT {
  T Quotient;
  T Remainder;
};

// Long division, one quotient bit per step: the divisor is shifted up under
// the dividend's leading bit, then subtracted wherever it fits on its way
// back down. At most as many steps as T has bits, fewer when the quotient
// is short (a time in 100 ns units divided by 10^7 takes 34).
template <typename T>
inline NTFS_QUOTIENT<T> NtfsDivideBits(T Dividend, T Divisor) {
  if (Divisor > Dividend) {
    return {0, Dividend};
  }
  int Steps = NtfsLeadingZeros(Divisor) - NtfsLeadingZeros(Dividend);
  T Shifted = Divisor << Steps;
  T Quotient = 0;
  for (int Step = 0; Step <= Steps; Step++) {
    Quotient <<= 1;
    if (Dividend >= Shifted) {
      Dividend -= Shifted;
      Quotient |= 1;
    }
    Shifted >>= 1;
  }
  return {Quotient, Dividend};
}

// Operands that both fit 32 bits take a 32-bit division: the processor's
// own on IA32, __rt_udiv (NtfsDivideBits on 32 bits) on ARM.
inline NTFS_QUOTIENT<uint64_t> NtfsDivide64(uint64_t Dividend, uint64_t Divisor) {
  if ((Dividend | Divisor) >> 32 == 0) {
    uint32_t Low = static_cast<uint32_t>(Dividend);
    uint32_t By = static_cast<uint32_t>(Divisor);
    return {Low / By, Low % By};
  }
  return NtfsDivideBits(Dividend, Divisor);
}
