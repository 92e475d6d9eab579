// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// libFuzzer entry: every input is an LZX chunk of 1 to 32768 bytes.

#include "CodecFuzz.h"
#include "ntfs/Lzx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static NTFS_LZX_CONTEXT Context;
  korrinfuzz::RunCodec(Data, Size, NTFS_LZX_MAX_CHUNK,
                       [](const UINT8 *In, UINT32 InSize, UINT8 *Out, UINT32 OutSize, UINT32 *Produced) {
                         return NtfsLzxDecompress(&Context, In, InSize, Out, OutSize, Produced);
                       });
  return 0;
}
