// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The 64-bit division helpers the compiler calls in the IA32 image, which
// links no C runtime. Their convention is fixed by the compiler: both
// operands on the stack (dividend first), popped by the helper (stdcall),
// the result in EDX:EAX. A zero divisor traps, as the DIV instruction does.

#include "Divide64.h"

#if defined(__i386__)

#define NTFS_HELPER(Name) __attribute__((stdcall, used)) __asm__(Name)

extern "C" {
uint64_t NtfsUnsignedDivide64(uint64_t Dividend, uint64_t Divisor) NTFS_HELPER("__aulldiv");
uint64_t NtfsUnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) NTFS_HELPER("__aullrem");
}

namespace {

NTFS_QUOTIENT<uint64_t> Divide(uint64_t Dividend, uint64_t Divisor) {
  if (Divisor == 0) {
    __builtin_trap();
  }
  return NtfsDivide64(Dividend, Divisor);
}

}  // namespace

uint64_t NtfsUnsignedDivide64(uint64_t Dividend, uint64_t Divisor) { return Divide(Dividend, Divisor).Quotient; }

uint64_t NtfsUnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) { return Divide(Dividend, Divisor).Remainder; }

#endif
