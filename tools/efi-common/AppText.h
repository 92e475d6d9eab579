// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Text helpers shared by our small UEFI applications (no runtime library
// there to give them).

#pragma once

#include "Uefi.h"

constexpr UINTN kAppHexDigits = 16;

inline bool AppSameText(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Value as sixteen hex digits and a terminator.
inline void AppHexText(UINT64 Value, CHAR16 (&Text)[kAppHexDigits + 1]) {
  for (UINTN I = 0; I < kAppHexDigits; I++) {
    UINTN Nibble = (Value >> (4 * (kAppHexDigits - 1 - I))) & 0xF;
    Text[I] = static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10);
  }
  Text[kAppHexDigits] = 0;
}
