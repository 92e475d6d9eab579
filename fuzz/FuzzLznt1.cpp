// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// libFuzzer entry: every input is a compression unit (after its size
// selector: units of 1 to 16 chunk slots, so a unit's end falls anywhere).

#include "CodecFuzz.h"
#include "ntfs/Lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  korrinfuzz::RunCodec(Data, Size, 16 * NTFS_LZNT1_CHUNK_SIZE, NtfsLznt1DecompressUnit);
  return 0;
}
