// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A code is built once per XPRESS chunk and per LZX block, so building is
// part of the hot path: a 4 KiB chunk decodes about a thousand symbols
// with a code of 512 of which it uses some 60. The lengths are therefore
// walked 8 at a time, skipping the unused symbols without looking at them
// one by one, and the table is filled a word (4 entries) at a time.

#include "HuffmanCode.h"

namespace {

constexpr UINT32 LENGTHS_PER_WORD = sizeof(UINT64);
constexpr UINT64 LOW_7_BITS = 0x7F * NTFS_BYTE_LANES;
constexpr UINT64 HIGH_BIT = 0x80 * NTFS_BYTE_LANES;
constexpr UINT32 ENTRIES_PER_WORD = sizeof(UINT64) / sizeof(UINT16);
constexpr UINT64 ENTRY_LANES = 0x0001000100010001ull;

// The high bit of each nonzero byte of Word.
inline UINT64 NonzeroBytes(UINT64 Word) { return (((Word & LOW_7_BITS) + LOW_7_BITS) | Word) & HIGH_BIT; }

// Calls Visit(Symbol, Length) for every symbol of nonzero length, in order.
template <typename Visitor> inline void ForEachUsed(const UINT8 *Lengths, UINT32 SymbolCount, Visitor Visit) {
  UINT32 Symbol = 0;
  for (; SymbolCount - Symbol >= LENGTHS_PER_WORD; Symbol += LENGTHS_PER_WORD) {
    for (UINT64 Used = NonzeroBytes(NtfsLoad64(Lengths + Symbol)); Used != 0; Used &= Used - 1) {
      UINT32 At = Symbol + static_cast<UINT32>(__builtin_ctzll(Used)) / NTFS_BITS_PER_BYTE;
      Visit(At, Lengths[At]);
    }
  }
  for (; Symbol < SymbolCount; Symbol++) {
    if (Lengths[Symbol] != 0) {
      Visit(Symbol, Lengths[Symbol]);
    }
  }
}

// Fills Span entries from Table[At] with Entry. Spans of a word or more
// start on a word: a code of L bits fills the entries 2^(TableBits - L)
// apart from its first.
inline void FillEntries(UINT16 *Table, UINT32 At, UINT32 Span, UINT16 Entry) {
  if (Span >= ENTRIES_PER_WORD) {
    UINT64 Word = Entry * ENTRY_LANES;
    UINT16 *End = Table + At + Span;
    for (UINT16 *Next = Table + At; Next < End; Next += ENTRIES_PER_WORD) {
      __builtin_memcpy(__builtin_assume_aligned(Next, sizeof(UINT64)), &Word, sizeof(Word));
    }
    return;
  }
  for (UINT32 I = 0; I < Span; I++) {
    Table[At + I] = Entry;
  }
}

}  // namespace

EFI_STATUS NtfsHuffmanBuildTable(UINT16 *Table, UINT32 MinTableBits, UINT32 MaxTableBits, UINT16 *Sorted,
                                 NTFS_HUFFMAN_SHAPE *Shape, const UINT8 *Lengths, UINT32 SymbolCount,
                                 UINT32 MaxLength) {
  if (SymbolCount > NTFS_HUFFMAN_MAX_SYMBOLS || MaxLength > NTFS_HUFFMAN_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 *Count = Shape->Count;
  for (UINT32 Length = 0; Length <= NTFS_HUFFMAN_MAX_LENGTH; Length++) {
    Count[Length] = 0;
  }
  bool TooLong = false;
  ForEachUsed(Lengths, SymbolCount, [&](UINT32, UINT32 Length) {
    TooLong |= Length > MaxLength;
    Count[Length <= MaxLength ? Length : 0]++;
  });
  if (TooLong) {
    return EFI_VOLUME_CORRUPTED;
  }

  // Kraft's sum: the codes left free at each length; and where each
  // length's codes and symbols begin.
  INT32 Left = 1;
  UINT32 Code = 0;
  UINT32 Used = 0;
  UINT32 Longest = 1;
  UINT16 Next[NTFS_HUFFMAN_MAX_LENGTH + 1];
  Shape->Start[0] = 0;
  for (UINT32 Length = 1; Length <= NTFS_HUFFMAN_MAX_LENGTH; Length++) {
    Left = Left * 2 - Count[Length];
    if (Left < 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    Shape->First[Length] = Code;
    Code = (Code + Count[Length]) << 1;
    Shape->Start[Length] = static_cast<UINT16>(Used);
    Next[Length] = static_cast<UINT16>(Used);
    Used += Count[Length];
    Longest = Count[Length] != 0 ? Length : Longest;
  }
  if (Left != 0 && Used > 1) {
    return EFI_VOLUME_CORRUPTED;
  }
  ForEachUsed(Lengths, SymbolCount,
              [&](UINT32 Symbol, UINT32 Length) { Sorted[Next[Length]++] = static_cast<UINT16>(Symbol); });

  // Canonical codes in order fill the table from its start: a code of L
  // bits the 2^(TableBits - L) entries that begin with it. Entries past
  // the last short code belong to longer codes or to none.
  UINT32 TableBits = Longest < MinTableBits ? MinTableBits : Longest < MaxTableBits ? Longest : MaxTableBits;
  Shape->TableBits = TableBits;
  Shape->MaxLength = MaxLength;
  UINT32 Filled = 0;
  for (UINT32 Length = 1; Length <= TableBits; Length++) {
    UINT32 Span = 1u << (TableBits - Length);
    const UINT16 *Symbols = Sorted + Shape->Start[Length];
    for (UINT32 I = 0; I < Count[Length]; I++) {
      FillEntries(Table, Filled, Span, static_cast<UINT16>((Symbols[I] << NTFS_HUFFMAN_ENTRY_LENGTH_BITS) | Length));
      Filled += Span;
    }
  }
  UINT32 Size = 1u << TableBits;
  while (Filled < Size && Filled % ENTRIES_PER_WORD != 0) {
    Table[Filled++] = 0;
  }
  FillEntries(Table, Filled, Size - Filled, 0);
  return EFI_SUCCESS;
}

UINT32 NtfsHuffmanLongEntry(const UINT16 *Sorted, const NTFS_HUFFMAN_SHAPE *Shape, UINT32 Bits) {
  for (UINT32 Length = Shape->TableBits + 1; Length <= Shape->MaxLength; Length++) {
    UINT32 Place = (Bits >> (NTFS_HUFFMAN_MAX_LENGTH - Length)) - Shape->First[Length];
    if (Place < Shape->Count[Length]) {
      return (static_cast<UINT32>(Sorted[Shape->Start[Length] + Place]) << NTFS_HUFFMAN_ENTRY_LENGTH_BITS) | Length;
    }
  }
  return 0;
}
