// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Canonical Huffman codes as XPRESS and LZX transmit them: only the code
// length of each symbol, the codes then assigned in order of length and,
// within a length, of symbol, and read most significant bit first.
//
// A decoding table looks up the first NTFS_HUFFMAN_TABLE_BITS bits at once;
// longer codes are found by walking the lengths from there.

#pragma once

#include "BitReader16.h"

constexpr UINT32 NTFS_HUFFMAN_MAX_SYMBOLS = 512;
constexpr UINT32 NTFS_HUFFMAN_MAX_LENGTH = 16;
constexpr UINT32 NTFS_HUFFMAN_TABLE_BITS = 10;
constexpr UINT32 NTFS_HUFFMAN_INVALID = 0xFFFF;
constexpr UINT32 NTFS_HUFFMAN_ENTRY_LENGTH_BITS = 5;

struct NTFS_HUFFMAN_CODE {
  // Symbol << NTFS_HUFFMAN_ENTRY_LENGTH_BITS | length, or 0 where the code is longer than the table or unused.
  UINT16 Table[1u << NTFS_HUFFMAN_TABLE_BITS];
  UINT16 Sorted[NTFS_HUFFMAN_MAX_SYMBOLS];  // symbols by code length, then by value
  UINT16 Count[NTFS_HUFFMAN_MAX_LENGTH + 1];
  UINT32 MaxLength;
};

// Lengths: one code length per symbol (0 for a symbol not used), each at
// most MaxLength (<= 16); SymbolCount <= 512.
// Returns EFI_SUCCESS, or EFI_VOLUME_CORRUPTED for lengths that claim more
// codes than the bits allow (over-subscribed), or fewer (incomplete) unless
// at most one symbol is used: a code with no symbols, or with one symbol
// whose code is all zero bits, is accepted and any other bits decode as
// NTFS_HUFFMAN_INVALID.
EFI_STATUS NtfsHuffmanBuild(NTFS_HUFFMAN_CODE *Code, const UINT8 *Lengths, UINT32 SymbolCount, UINT32 MaxLength);

// The next symbol of Reader, consumed, or NTFS_HUFFMAN_INVALID (nothing consumed).
UINT32 NtfsHuffmanLongSymbol(const NTFS_HUFFMAN_CODE *Code, NtfsBitReader16 *Reader);

inline UINT32 NtfsHuffmanSymbol(const NTFS_HUFFMAN_CODE *Code, NtfsBitReader16 *Reader) {
  UINT16 Entry = Code->Table[Reader->Peek(NTFS_HUFFMAN_TABLE_BITS)];
  if (Entry == 0) {
    return NtfsHuffmanLongSymbol(Code, Reader);
  }
  Reader->Skip(Entry & ((1u << NTFS_HUFFMAN_ENTRY_LENGTH_BITS) - 1));
  return Entry >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
}
