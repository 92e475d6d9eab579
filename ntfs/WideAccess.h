// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Fixed-size loads and stores at any alignment, and the LZ77 match copy
// the decompressors build on them. A copy of a fixed size compiles to one
// load or store where the processor allows unaligned access, and to byte
// accesses where it does not (AArch64 firmware runs with strict
// alignment). UEFI platforms are little-endian, so a loaded word is the
// little-endian value of its bytes.

#pragma once

#include "Uefi.h"

inline UINT32 NtfsLoad32(const UINT8 *Bytes) {
  UINT32 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}
inline UINT64 NtfsLoad64(const UINT8 *Bytes) {
  UINT64 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}
inline void NtfsStore64(UINT8 *Bytes, UINT64 Value) { __builtin_memcpy(Bytes, &Value, sizeof(Value)); }

constexpr UINT32 NTFS_WIDE_BYTES = sizeof(UINT64);
constexpr UINT64 NTFS_BYTE_LANES = 0x0101010101010101ull;

// Copies Length bytes to Output[Position] from Offset bytes before it
// (1 <= Offset <= Position), byte by byte in effect: a match may overlap
// its own output. Room: the bytes writable from Position, at least Length;
// with 8 to spare the copy goes a word at a time and may write up to 7
// bytes past the match (with 16 to spare, up to 15), inside Room, which
// later output overwrites.
inline void NtfsCopyMatch(UINT8 *Output, UINT32 Position, UINT32 Offset, UINT32 Length, UINT32 Room) {
  UINT8 *Destination = Output + Position;
  const UINT8 *Source = Destination - Offset;
  UINT8 *End = Destination + Length;
  if (Room - Length >= NTFS_WIDE_BYTES) {
    if (Offset >= NTFS_WIDE_BYTES) {
      // Each word read lies wholly before the word written. Most matches
      // are short: two words without a loop when there is room for them.
      if (Room - Length >= 2 * NTFS_WIDE_BYTES) {
        NtfsStore64(Destination, NtfsLoad64(Source));
        NtfsStore64(Destination + NTFS_WIDE_BYTES, NtfsLoad64(Source + NTFS_WIDE_BYTES));
        if (Length <= 2 * NTFS_WIDE_BYTES) {
          return;
        }
        Destination += 2 * NTFS_WIDE_BYTES;
        Source += 2 * NTFS_WIDE_BYTES;
      }
      do {
        NtfsStore64(Destination, NtfsLoad64(Source));
        Destination += NTFS_WIDE_BYTES;
        Source += NTFS_WIDE_BYTES;
      } while (Destination < End);
      return;
    }
    if (Offset == 1) {
      UINT64 Run = *Source * NTFS_BYTE_LANES;
      do {
        NtfsStore64(Destination, Run);
        Destination += NTFS_WIDE_BYTES;
      } while (Destination < End);
      return;
    }
  }
  while (Destination < End) {
    *Destination++ = *Source++;
  }
}
