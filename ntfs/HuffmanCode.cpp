// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HuffmanCode.h"

EFI_STATUS NtfsHuffmanBuild(NTFS_HUFFMAN_CODE *Code, const UINT8 *Lengths, UINT32 SymbolCount, UINT32 MaxLength) {
  if (SymbolCount > NTFS_HUFFMAN_MAX_SYMBOLS || MaxLength > NTFS_HUFFMAN_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  Code->MaxLength = MaxLength;
  for (UINT32 Length = 0; Length <= NTFS_HUFFMAN_MAX_LENGTH; Length++) {
    Code->Count[Length] = 0;
  }
  for (UINT32 Symbol = 0; Symbol < SymbolCount; Symbol++) {
    if (Lengths[Symbol] > MaxLength) {
      return EFI_VOLUME_CORRUPTED;
    }
    Code->Count[Lengths[Symbol]]++;
  }

  // Kraft's sum: the codes left free at each length.
  INT32 Left = 1;
  UINT32 Used = 0;
  UINT16 Start[NTFS_HUFFMAN_MAX_LENGTH + 2];
  Start[1] = 0;
  for (UINT32 Length = 1; Length <= MaxLength; Length++) {
    Left = Left * 2 - Code->Count[Length];
    if (Left < 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    Used += Code->Count[Length];
    Start[Length + 1] = static_cast<UINT16>(Start[Length] + Code->Count[Length]);
  }
  if (Left != 0 && Used > 1) {
    return EFI_VOLUME_CORRUPTED;
  }

  for (UINT32 Symbol = 0; Symbol < SymbolCount; Symbol++) {
    if (Lengths[Symbol] != 0) {
      Code->Sorted[Start[Lengths[Symbol]]++] = static_cast<UINT16>(Symbol);
    }
  }

  // Canonical codes in order; a code of L <= TABLE_BITS bits fills the
  // 2^(TABLE_BITS - L) table entries that start with it.
  constexpr UINT32 TableSize = 1u << NTFS_HUFFMAN_TABLE_BITS;
  UINT32 Filled = 0;
  UINT32 Index = 0;
  for (UINT32 Length = 1; Length <= MaxLength && Length <= NTFS_HUFFMAN_TABLE_BITS; Length++) {
    UINT32 Span = 1u << (NTFS_HUFFMAN_TABLE_BITS - Length);
    for (UINT32 I = 0; I < Code->Count[Length]; I++, Index++) {
      UINT16 Entry = static_cast<UINT16>((Code->Sorted[Index] << NTFS_HUFFMAN_ENTRY_LENGTH_BITS) | Length);
      for (UINT32 J = 0; J < Span; J++) {
        Code->Table[Filled++] = Entry;
      }
    }
  }
  while (Filled < TableSize) {
    Code->Table[Filled++] = 0;
  }
  return EFI_SUCCESS;
}

UINT32 NtfsHuffmanLongSymbol(const NTFS_HUFFMAN_CODE *Code, NtfsBitReader16 *Reader) {
  UINT32 Bits = Reader->Peek(NTFS_HUFFMAN_MAX_LENGTH);
  UINT32 First = 0;  // the first code of the current length
  UINT32 Index = 0;  // its symbol's place in Sorted
  for (UINT32 Length = 1; Length <= Code->MaxLength; Length++) {
    UINT32 Prefix = Bits >> (NTFS_HUFFMAN_MAX_LENGTH - Length);
    if (Prefix - First < Code->Count[Length]) {
      Reader->Skip(Length);
      return Code->Sorted[Index + Prefix - First];
    }
    Index += Code->Count[Length];
    First = (First + Code->Count[Length]) << 1;
  }
  return NTFS_HUFFMAN_INVALID;
}
