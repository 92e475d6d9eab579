// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// LZX as WIM archives and Compact OS files use it: chunks of up to 32 KiB,
// each decompressed on its own with a 32 KiB window, so every chunk starts
// with zero code lengths and repeated offsets of 1.
//
// A chunk is a run of blocks. Each block starts with 3 bits of type
// (1 verbatim, 2 aligned offset, 3 uncompressed) and a size: one bit set
// for 32768 bytes, else 16 bits. Verbatim and aligned blocks carry the
// main code (256 literals and 8 length headers for each of 30 offset
// slots) and the length code, each sent as differences from the lengths of
// the block before through a 20-symbol pretree; aligned blocks first send
// 8 3-bit lengths of the aligned-offset code, which then supplies the low
// 3 bits of larger offsets. Uncompressed blocks align the stream, give the
// three repeated offsets as 32-bit words and the bytes as they are.
// Finally x86 call translation is undone: a 0xE8 byte followed by an
// absolute 32-bit target (translation size 12000000) gets its relative
// displacement back, except in the chunk's last 10 bytes.

#pragma once

#include "HuffmanCode.h"

constexpr UINT32 NTFS_LZX_MAX_CHUNK = 32768;
constexpr UINT32 NTFS_LZX_MAIN_SYMBOLS = 256 + 8 * 30;
constexpr UINT32 NTFS_LZX_LENGTH_SYMBOLS = 249;
constexpr UINT32 NTFS_LZX_ALIGNED_SYMBOLS = 8;
constexpr UINT32 NTFS_LZX_PRETREE_SYMBOLS = 20;

constexpr UINT32 NTFS_LZX_MAIN_TABLE_BITS = 11;
constexpr UINT32 NTFS_LZX_LENGTH_TABLE_BITS = 10;
constexpr UINT32 NTFS_LZX_ALIGNED_TABLE_BITS = 7;
constexpr UINT32 NTFS_LZX_PRETREE_TABLE_BITS = 7;

// Working state for one decompression; the caller owns it (about 42 KiB)
// and may reuse it for any number of chunks.
struct NTFS_LZX_CONTEXT {
  // A block's codes decode tens of thousands of symbols: their tables are
  // always full width, so that the decoder shifts by constants.
  NtfsHuffmanCode<NTFS_LZX_MAIN_TABLE_BITS, NTFS_LZX_MAIN_SYMBOLS, NTFS_LZX_MAIN_TABLE_BITS> Main;
  NtfsHuffmanCode<NTFS_LZX_LENGTH_TABLE_BITS, NTFS_LZX_LENGTH_SYMBOLS, NTFS_LZX_LENGTH_TABLE_BITS> Length;
  NtfsHuffmanCode<NTFS_LZX_ALIGNED_TABLE_BITS, NTFS_LZX_ALIGNED_SYMBOLS, NTFS_LZX_ALIGNED_TABLE_BITS> Aligned;
  NtfsHuffmanCode<NTFS_LZX_PRETREE_TABLE_BITS, NTFS_LZX_PRETREE_SYMBOLS> Pretree;
  UINT8 MainLengths[NTFS_LZX_MAIN_SYMBOLS];
  UINT8 LengthLengths[NTFS_LZX_LENGTH_SYMBOLS];
  // The chunk's input with the two bytes of every 16-bit word exchanged,
  // in whole 8-byte groups: the bit stream's words start at even offsets,
  // so a big-endian load of 8 bytes there gives its next four words in
  // stream order.
  alignas(UINT64) UINT8 Words[NTFS_LZX_MAX_CHUNK];
};

// Input/InputSize: the chunk as stored. Output: room for ChunkSize bytes,
// the chunk's uncompressed size (1 to 32768). Produced: out, the bytes
// written, ChunkSize on success.
// Returns EFI_SUCCESS; EFI_VOLUME_CORRUPTED for an unknown block type, a
// block of size 0, invalid code lengths or a code the tables do not hold,
// a match reaching before the chunk's start or past its end, or input that
// ends before the chunk does; EFI_INVALID_PARAMETER for a ChunkSize of 0
// or above 32768. Nothing is read outside the input or written outside the
// ChunkSize bytes.
EFI_STATUS NtfsLzxDecompress(NTFS_LZX_CONTEXT *Context, const UINT8 *Input, UINT32 InputSize, UINT8 *Output,
                             UINT32 ChunkSize, UINT32 *Produced);
