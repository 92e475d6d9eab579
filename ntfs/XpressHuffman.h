// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// XPRESS with Huffman coding (the LZ77 + Huffman format of the public
// compression specification), one chunk at a time, as Compact OS files
// store it: every chunk (4, 8 or 16 KiB) compressed on its own.
//
// A chunk starts with 256 bytes of code lengths, two 4-bit lengths a byte
// (the low nibble for the even symbol) for 512 symbols: 0-255 literals,
// 256 + 16 * B + L a match with a B-bit offset and length field L. Then
// the bit stream: 16-bit little-endian words read from the top bit down,
// with the extra bytes of long match lengths taken from the input as it
// stands after the words loaded so far.

#pragma once

#include "HuffmanCode.h"

// The output one code (one block of the format) covers: the largest chunk.
constexpr UINT32 NTFS_XPRESS_MAX_CHUNK = 65536;

constexpr UINT32 NTFS_XPRESS_SYMBOLS = 512;
constexpr UINT32 NTFS_XPRESS_TABLE_BITS = 11;

// Working state for one decompression; the caller owns it (about 5 KiB)
// and may reuse it for any number of chunks.
struct NTFS_XPRESS_CONTEXT {
  NtfsHuffmanCode<NTFS_XPRESS_TABLE_BITS, NTFS_XPRESS_SYMBOLS> Code;
};

// Input/InputSize: the chunk as stored. Output: room for ChunkSize bytes,
// the chunk's uncompressed size (1 to 65536). Produced: out, the bytes
// written, ChunkSize on success.
// Returns EFI_SUCCESS; EFI_VOLUME_CORRUPTED for invalid code lengths, a
// code the table does not hold, a match reaching before the chunk's start
// or past its end, or input that ends before the chunk does;
// EFI_INVALID_PARAMETER for a ChunkSize of 0 or above 65536. Nothing is
// read outside the input or written outside the ChunkSize bytes.
EFI_STATUS NtfsXpressHuffmanDecompress(NTFS_XPRESS_CONTEXT *Context, const UINT8 *Input, UINT32 InputSize,
                                       UINT8 *Output, UINT32 ChunkSize, UINT32 *Produced);
