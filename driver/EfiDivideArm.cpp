// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The division helpers the compiler calls in the 32-bit ARM image, which
// links no C runtime (the processor need not have a divide instruction).
// Their convention is fixed by the compiler: the divisor comes first (r0, or
// r0:r1), the dividend second (r1, or r2:r3); the quotient comes back in r0
// (r0:r1) and the remainder in r1 (r2:r3). The compiler checks for a zero
// divisor before the call; the helpers trap on one all the same.

#include "Divide64.h"

#if defined(__arm__)

extern "C" {

// Quotient in the low half (r0), remainder in the high half (r1).
__attribute__((used)) uint64_t __rt_udiv(uint32_t Divisor, uint32_t Dividend) {
  if (Divisor == 0) {
    __builtin_trap();
  }
  NTFS_QUOTIENT<uint32_t> Result = NtfsDivideBits(Dividend, Divisor);
  return Result.Quotient | static_cast<uint64_t>(Result.Remainder) << 32;
}

// The 64-bit division itself, for __rt_udiv64 below: the quotient is
// returned, the remainder stored.
__attribute__((used)) uint64_t NtfsArmDivide64(uint64_t Divisor, uint64_t Dividend, uint64_t *Remainder) {
  if (Divisor == 0) {
    __builtin_trap();
  }
  NTFS_QUOTIENT<uint64_t> Result = NtfsDivide64(Dividend, Divisor);
  *Remainder = Result.Remainder;
  return Result.Quotient;
}

// Four result registers are more than a C function returns, so this one
// calls the division above with a stack slot for the remainder and loads
// it into r2:r3. The stack stays 8-byte aligned throughout: two registers
// pushed, then 16 bytes for the slot's address (the fifth argument) and the
// slot itself.
__attribute__((naked, used)) void __rt_udiv64() {
  __asm__ volatile(
      "push {r4, lr}\n"
      "sub sp, sp, #16\n"
      "add r4, sp, #8\n"
      "str r4, [sp]\n"
      "bl NtfsArmDivide64\n"
      "ldr r2, [sp, #8]\n"
      "ldr r3, [sp, #12]\n"
      "add sp, sp, #16\n"
      "pop {r4, pc}\n");
}

}  // extern "C"

#endif
