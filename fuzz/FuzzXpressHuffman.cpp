// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// libFuzzer entry: every input is an XPRESS Huffman chunk of 1 to 65536 bytes.

#include "CodecFuzz.h"
#include "ntfs/XpressHuffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static NTFS_XPRESS_CONTEXT Context;
  korrinfuzz::RunCodec(Data, Size, NTFS_XPRESS_MAX_CHUNK,
                       [](const UINT8 *In, UINT32 InSize, UINT8 *Out, UINT32 OutSize, UINT32 *Produced) {
                         return NtfsXpressHuffmanDecompress(&Context, In, InSize, Out, OutSize, Produced);
                       });
  return 0;
}
