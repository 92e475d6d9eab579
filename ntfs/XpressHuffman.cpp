// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "XpressHuffman.h"

namespace {

constexpr UINT32 XPRESS_SYMBOLS = 512;
constexpr UINT32 XPRESS_TABLE_BYTES = XPRESS_SYMBOLS / 2;
constexpr UINT32 XPRESS_MAX_CODE_LENGTH = 15;
constexpr UINT32 XPRESS_NIBBLE_BITS = 4;
constexpr UINT8 XPRESS_NIBBLE_MASK = (1u << XPRESS_NIBBLE_BITS) - 1;
constexpr UINT32 XPRESS_LITERALS = 256;
constexpr UINT32 XPRESS_LENGTH_FIELD_BITS = 4;
constexpr UINT32 XPRESS_LENGTH_FIELD_MASK = (1u << XPRESS_LENGTH_FIELD_BITS) - 1;
constexpr UINT32 XPRESS_MIN_MATCH = 3;
// A length field of 15 is continued by a byte; a byte of 255 by a 16-bit
// length (of at least 15), and a 16-bit 0 by a 32-bit one.
constexpr UINT32 XPRESS_LENGTH_BYTE_AFTER = 15;
constexpr UINT32 XPRESS_LENGTH_WORD_AFTER = 255;

}  // namespace

EFI_STATUS NtfsXpressHuffmanDecompress(NTFS_XPRESS_CONTEXT *Context, const UINT8 *Input, UINT32 InputSize,
                                       UINT8 *Output, UINT32 ChunkSize, UINT32 *Produced) {
  *Produced = 0;
  if (ChunkSize == 0 || ChunkSize > NTFS_XPRESS_MAX_CHUNK) {
    return EFI_INVALID_PARAMETER;
  }
  if (InputSize < XPRESS_TABLE_BYTES) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 Lengths[XPRESS_SYMBOLS];
  for (UINT32 I = 0; I < XPRESS_TABLE_BYTES; I++) {
    Lengths[2 * I] = Input[I] & XPRESS_NIBBLE_MASK;
    Lengths[2 * I + 1] = Input[I] >> XPRESS_NIBBLE_BITS;
  }
  EFI_STATUS Status = NtfsHuffmanBuild(&Context->Code, Lengths, XPRESS_SYMBOLS, XPRESS_MAX_CODE_LENGTH);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  NtfsBitReader16 Reader(Input + XPRESS_TABLE_BYTES, InputSize - XPRESS_TABLE_BYTES, NTFS_BIT_WORD);
  UINT32 Out = 0;
  while (Out < ChunkSize) {
    UINT32 Symbol = NtfsHuffmanSymbol(&Context->Code, &Reader);
    if (Symbol == NTFS_HUFFMAN_INVALID || Reader.Overrun) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Symbol < XPRESS_LITERALS) {
      Output[Out++] = static_cast<UINT8>(Symbol);
      continue;
    }
    Symbol -= XPRESS_LITERALS;
    UINT32 OffsetBits = Symbol >> XPRESS_LENGTH_FIELD_BITS;
    UINT64 Length = Symbol & XPRESS_LENGTH_FIELD_MASK;
    if (Length == XPRESS_LENGTH_BYTE_AFTER) {
      Length += Reader.TakeBytes(1);
      if (Length == XPRESS_LENGTH_BYTE_AFTER + XPRESS_LENGTH_WORD_AFTER) {
        Length = Reader.TakeBytes(2);
        if (Length == 0) {
          Length = Reader.TakeBytes(4);
        }
        if (Length < XPRESS_LENGTH_BYTE_AFTER) {
          return EFI_VOLUME_CORRUPTED;
        }
      }
    }
    Length += XPRESS_MIN_MATCH;
    UINT32 Offset = Reader.Read(OffsetBits) + (1u << OffsetBits);
    if (Reader.Overrun || Offset > Out || Length > ChunkSize - Out) {
      return EFI_VOLUME_CORRUPTED;
    }
    for (UINT32 End = Out + static_cast<UINT32>(Length); Out < End; Out++) {
      Output[Out] = Output[Out - Offset];
    }
  }
  *Produced = Out;
  return EFI_SUCCESS;
}
