// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Compact OS files: their bytes decompressed chunk by chunk from the
// "WofCompressedData" stream. A chunk a read covers whole is decompressed
// straight into the caller's buffer; the chunk a read ends in is kept, so
// a sequential read decompresses each chunk once. A seek goes straight to
// its chunk through the offset table, of which a window is kept as well.
// Reading on from the chunk before, the reader reads the stored bytes of
// the following chunks with it, a window at a time.

#pragma once

#include "Ntfs.h"
#include "Lzx.h"
#include "XpressHuffman.h"

constexpr UINT64 NTFS_WOF_NO_CHUNK = ~0ull;
constexpr UINT32 NTFS_WOF_TABLE_WINDOW = 512;  // offsets kept from the table
// Stored bytes read at once by a sequential read: 64 KiB hold at least two
// chunks of any algorithm, and tens of compressible ones.
constexpr UINT32 NTFS_WOF_INPUT_WINDOW = 65536;

struct NTFS_WOF {
  NTFS_REPARSE_READER Reader;  // the head every reader begins with
  NTFS_STREAM Compressed;  // WofCompressedData: the table, then the chunks
  UINT64 FileSize;         // the plain size: the unnamed $DATA's size
  UINT64 ChunkCount;
  UINT64 TableBytes;
  UINT32 ChunkShift;       // log2 of the chunk size
  UINT32 EntryBytes;       // 4 or 8
  UINT32 Algorithm;        // NTFS_WOF_XPRESS4K ...
  UINT64 KeptChunk;        // the chunk Chunk holds, or NTFS_WOF_NO_CHUNK
  UINT64 LastChunk;        // the chunk decompressed last, or NTFS_WOF_NO_CHUNK
  UINT64 WindowFirst;      // the first table entry Window holds
  UINT32 WindowCount;      // entries Window holds (0: none)
  UINT64 *Window;          // NTFS_WOF_TABLE_WINDOW offsets
  UINT8 *Chunk;            // one chunk, plain
  UINT64 InputFirst;       // the stream offset of Input's first byte
  UINT32 InputCount;       // stream bytes Input holds (0: none)
  UINT8 *Input;            // NTFS_WOF_INPUT_WINDOW bytes of the stream
  union {
    NTFS_XPRESS_CONTEXT *Xpress;
    NTFS_LZX_CONTEXT *Lzx;
  };
};
static_assert(offsetof(NTFS_WOF, Reader) == 0, "a Compact OS reader is read and closed through its head");

// Attributes: the file's attributes; ReparseData: its reparse point's data
// (after the 8-byte header), tag NTFS_REPARSE_TAG_WOF; FileSize: the size of
// its unnamed $DATA; Reader: receives the reader (allocated), read and
// closed through its operations.
// Returns EFI_SUCCESS; EFI_ACCESS_DENIED for another version, provider or
// algorithm (the data lie where the driver cannot follow) or a compressed
// or encrypted stream; EFI_VOLUME_CORRUPTED without the stream or for a
// stream too short for its table; an allocation's or a read's status.
EFI_STATUS NtfsOpenWof(NTFS_ATTRIBUTES *Attributes, NtfsBytes ReparseData, UINT64 FileSize,
                       NTFS_REPARSE_READER **Reader);
