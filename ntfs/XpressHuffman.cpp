// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "XpressHuffman.h"

#include "HotCode.h"

namespace {

constexpr UINT32 XPRESS_SYMBOLS = NTFS_XPRESS_SYMBOLS;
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
constexpr UINT32 XPRESS_LENGTH_WORD_BYTES = 2;
constexpr UINT32 XPRESS_LENGTH_LONG_BYTES = 4;

using XpressCode = decltype(NTFS_XPRESS_CONTEXT::Code);

// Unpacks the code lengths (two to a byte) and builds the table.
EFI_STATUS XpressReadCode(XpressCode *Code, const UINT8 *Input) {
  UINT8 Lengths[XPRESS_SYMBOLS];
  for (UINT32 I = 0; I < XPRESS_TABLE_BYTES; I++) {
    Lengths[2 * I] = Input[I] & XPRESS_NIBBLE_MASK;
    Lengths[2 * I + 1] = Input[I] >> XPRESS_NIBBLE_BITS;
  }
  return NtfsHuffmanBuild(Code, Lengths, XPRESS_SYMBOLS, XPRESS_MAX_CODE_LENGTH);
}

// A length byte of 255 goes on in a 16-bit length, and a 16-bit 0 in a
// 32-bit one: *Length receives the match length less the minimum. False
// for bytes past the input or a length no chunk holds.
__attribute__((noinline)) bool XpressWideLength(NtfsBitReader16 *Reader, UINT32 *Length) {
  UINT32 More = 0;
  if (!Reader->TakeBytes(XPRESS_LENGTH_WORD_BYTES, &More)) {
    return false;
  }
  if (More == 0 && !Reader->TakeBytes(XPRESS_LENGTH_LONG_BYTES, &More)) {
    return false;
  }
  *Length = More;
  return More >= XPRESS_LENGTH_BYTE_AFTER && More <= NTFS_XPRESS_MAX_CHUNK;
}

// A length field of 15 goes on in plain bytes: *Length receives the
// match length less the minimum. False for bytes past the input or a
// length no chunk holds.
inline bool XpressLongLength(NtfsBitReader16 *Reader, UINT32 *Length) {
  Reader->StartBytesKeeping16();
  UINT32 More = 0;
  if (!Reader->TakeBytes(1, &More)) {
    return false;
  }
  *Length = XPRESS_LENGTH_BYTE_AFTER + More;
  if (More != XPRESS_LENGTH_WORD_AFTER) {
    return true;
  }
  // Through a copy, so that the decoder's own reader stays in registers.
  NtfsBitReader16 Bytes = *Reader;
  bool Taken = XpressWideLength(&Bytes, Length);
  *Reader = Bytes;
  return Taken;
}

// Decodes a match of Symbol (a match symbol or NTFS_HUFFMAN_INVALID) to
// Output[*Out]. Reader holds 15 bits or more. False for a damaged match.
__attribute__((always_inline)) inline bool XpressMatch(UINT32 Symbol, NtfsBitReader16 *Reader, UINT8 *Output,
                                                       UINT32 *Out, UINT32 ChunkSize) {
  if (Symbol == NTFS_HUFFMAN_INVALID) {
    return false;
  }
  Symbol -= XPRESS_LITERALS;
  UINT32 OffsetBits = Symbol >> XPRESS_LENGTH_FIELD_BITS;
  UINT32 Length = Symbol & XPRESS_LENGTH_FIELD_MASK;
  if (Length == XPRESS_LENGTH_BYTE_AFTER && !XpressLongLength(Reader, &Length)) {
    return false;
  }
  Length += XPRESS_MIN_MATCH;
  UINT32 Offset = Reader->Read(OffsetBits) | (1u << OffsetBits);
  UINT32 Room = ChunkSize - *Out;
  if (Offset > *Out || Length > Room) {
    return false;
  }
  NtfsCopyMatch(Output, *Out, Offset, Length, Room);
  *Out += Length;
  return true;
}

// Decodes a literal or a match to Output[*Out], and after a literal one
// more item when there is room: a refill leaves 48 bits, and two symbols
// and an offset take at most 45. Fast: the input holds a whole refill and
// the output two bytes. False for a damaged item.
template <bool Fast>
__attribute__((always_inline)) inline bool XpressStep(const XpressCode *Code, UINT32 TableBits,
                                                      NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Out,
                                                      UINT32 ChunkSize) {
  if (Fast) {
    Reader->RefillFast();
  } else {
    Reader->Refill();
  }
  UINT32 Symbol = NtfsHuffmanSymbol(Code, TableBits, Reader);
  if (Symbol < XPRESS_LITERALS) {
    Output[(*Out)++] = static_cast<UINT8>(Symbol);
    if (!Fast && *Out == ChunkSize) {
      return true;
    }
    Symbol = NtfsHuffmanSymbol(Code, TableBits, Reader);
    if (Symbol < XPRESS_LITERALS) {
      Output[(*Out)++] = static_cast<UINT8>(Symbol);
      return true;
    }
  }
  return XpressMatch(Symbol, Reader, Output, Out, ChunkSize);
}

}  // namespace

NTFS_HOT_FUNCTION EFI_STATUS NtfsXpressHuffmanDecompress(NTFS_XPRESS_CONTEXT *Context, const UINT8 *Input,
                                                         UINT32 InputSize, UINT8 *Output, UINT32 ChunkSize,
                                                         UINT32 *Produced) {
  *Produced = 0;
  if (ChunkSize == 0 || ChunkSize > NTFS_XPRESS_MAX_CHUNK) {
    return EFI_INVALID_PARAMETER;
  }
  if (InputSize < XPRESS_TABLE_BYTES) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_STATUS Status = XpressReadCode(&Context->Code, Input);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsBitReader16 Reader(Input + XPRESS_TABLE_BYTES, InputSize - XPRESS_TABLE_BYTES);
  const XpressCode *Code = &Context->Code;
  UINT32 TableBits = Code->Shape.TableBits;
  UINT32 Out = 0;
  // While a refill fits in the input the bits are never checked against
  // its end; near the ends every step is.
  while (ChunkSize - Out >= 2 && Reader.HasInputFor(1)) {
    if (!XpressStep<true>(Code, TableBits, &Reader, Output, &Out, ChunkSize)) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  while (Out < ChunkSize) {
    if (!XpressStep<false>(Code, TableBits, &Reader, Output, &Out, ChunkSize) || Reader.Overrun()) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  *Produced = Out;
  return EFI_SUCCESS;
}
