// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Canonical Huffman codes as XPRESS and LZX transmit them: only the code
// length of each symbol, the codes then assigned in order of length and,
// within a length, of symbol, and read most significant bit first.
//
// A decoding table looks up the next TableBits bits at once: every code
// that short is found, and consumed, in one lookup. TableBits is the
// code's longest length, up to a limit per code; the rare longer codes
// (each is used at most once in 2^TableBits symbols) are found by walking
// the lengths above the table's.

#pragma once

#include "BitReader16.h"

constexpr UINT32 NTFS_HUFFMAN_MAX_SYMBOLS = 512;
constexpr UINT32 NTFS_HUFFMAN_MAX_LENGTH = 16;
constexpr UINT32 NTFS_HUFFMAN_INVALID = 0xFFFF;
// Six bits for a length of at most 16: a 64-bit shift takes its count
// modulo 64 on the processors the driver runs on, so a consume needs no mask.
constexpr UINT32 NTFS_HUFFMAN_ENTRY_LENGTH_BITS = 6;
constexpr UINT32 NTFS_HUFFMAN_ENTRY_LENGTH_MASK = (1u << NTFS_HUFFMAN_ENTRY_LENGTH_BITS) - 1;

// What a code keeps besides its table.
struct NTFS_HUFFMAN_SHAPE {
  UINT32 TableBits;                           // bits the table looks up
  UINT32 MaxLength;
  UINT32 First[NTFS_HUFFMAN_MAX_LENGTH + 1];  // the first code of each length
  UINT16 Count[NTFS_HUFFMAN_MAX_LENGTH + 1];  // codes of each length
  UINT16 Start[NTFS_HUFFMAN_MAX_LENGTH + 1];  // where each length's symbols begin in Sorted
};

// MaxTableBits: the most bits looked up at once (at most 12); Symbols:
// the most symbols the code has; MinTableBits: the fewest (a code whose
// table is always MaxTableBits wide is decoded with a constant width).
template <UINT32 MaxTableBits, UINT32 Symbols, UINT32 MinTableBits = 1> struct NtfsHuffmanCode {
  static_assert(MinTableBits >= 1 && MinTableBits <= MaxTableBits && MaxTableBits <= 12 &&
                    Symbols <= NTFS_HUFFMAN_MAX_SYMBOLS,
                "code size");
  // Symbol << NTFS_HUFFMAN_ENTRY_LENGTH_BITS | length, or 0 where the code
  // is longer than the table or unused.
  alignas(UINT64) UINT16 Table[1u << MaxTableBits];
  UINT16 Sorted[Symbols];  // the symbols used, by code length, then by value
  NTFS_HUFFMAN_SHAPE Shape;
};

// Lengths: one code length per symbol (0 for a symbol not used), each at
// most MaxLength (<= 16); SymbolCount <= 512. Table: 1 << MaxTableBits
// entries, 8-byte aligned; Sorted: SymbolCount entries.
// Returns EFI_SUCCESS, or EFI_VOLUME_CORRUPTED for lengths that claim more
// codes than the bits allow (over-subscribed), or fewer (incomplete) unless
// at most one symbol is used: a code with no symbols, or with one symbol
// whose code is all zero bits, is accepted and any other bits decode as
// NTFS_HUFFMAN_INVALID.
EFI_STATUS NtfsHuffmanBuildTable(UINT16 *Table, UINT32 MinTableBits, UINT32 MaxTableBits, UINT16 *Sorted,
                                 NTFS_HUFFMAN_SHAPE *Shape, const UINT8 *Lengths, UINT32 SymbolCount,
                                 UINT32 MaxLength);

template <UINT32 MaxTableBits, UINT32 Symbols, UINT32 MinTableBits>
EFI_STATUS NtfsHuffmanBuild(NtfsHuffmanCode<MaxTableBits, Symbols, MinTableBits> *Code, const UINT8 *Lengths,
                            UINT32 SymbolCount, UINT32 MaxLength) {
  if (SymbolCount > Symbols) {
    return EFI_INVALID_PARAMETER;
  }
  return NtfsHuffmanBuildTable(Code->Table, MinTableBits, MaxTableBits, Code->Sorted, &Code->Shape, Lengths,
                               SymbolCount, MaxLength);
}

// The entry of a code longer than the table (as a table entry), or 0 when
// Bits, the next 16 bits, begin with no code.
UINT32 NtfsHuffmanLongEntry(const UINT16 *Sorted, const NTFS_HUFFMAN_SHAPE *Shape, UINT32 Bits);

// The next symbol of Reader, consumed, or NTFS_HUFFMAN_INVALID (nothing
// consumed). TableBits: the code's Shape.TableBits (a decoder keeps it at
// hand). Reader holds at least 16 bits (a refill gives that).
template <UINT32 MaxTableBits, UINT32 Symbols, UINT32 MinTableBits>
inline UINT32 NtfsHuffmanSymbol(const NtfsHuffmanCode<MaxTableBits, Symbols, MinTableBits> *Code, UINT32 TableBits,
                                NtfsBitReader16 *Reader) {
  UINT32 Entry = Code->Table[Reader->PeekTop(TableBits)];
  if (Entry == 0) {
    Entry = NtfsHuffmanLongEntry(Code->Sorted, &Code->Shape, Reader->Peek(NTFS_HUFFMAN_MAX_LENGTH));
    if (Entry == 0) {
      return NTFS_HUFFMAN_INVALID;
    }
  }
  Reader->Consume(Entry & NTFS_HUFFMAN_ENTRY_LENGTH_MASK);
  return Entry >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
}
template <UINT32 MaxTableBits, UINT32 Symbols, UINT32 MinTableBits>
inline UINT32 NtfsHuffmanSymbol(const NtfsHuffmanCode<MaxTableBits, Symbols, MinTableBits> *Code,
                                NtfsBitReader16 *Reader) {
  if (MinTableBits == MaxTableBits) {
    return NtfsHuffmanSymbol(Code, MaxTableBits, Reader);
  }
  return NtfsHuffmanSymbol(Code, Code->Shape.TableBits, Reader);
}
