// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The NTFS compression format (LZNT1), one compression unit at a time.
//
// A compressed unit is a run of chunks. Each chunk stands for one 4096-byte
// slot of the unit's output and starts with a 2-byte little-endian header:
// bits 0-11 the size of the chunk's data minus 1, bits 12-14 a signature
// (3 as written), bit 15 set when the data are compressed. A zero header,
// or fewer than two bytes left, ends the unit. A stored chunk is copied as
// it stands; a compressed chunk is groups of a flag byte and up to eight
// items, flag bit i (from the lowest) clear for a literal byte and set for
// a 2-byte back-reference whose split between offset and length depends on
// how far into the chunk's output the reference stands.

#pragma once

#include "Uefi.h"

// The output of one chunk.
constexpr UINT32 NTFS_LZNT1_CHUNK_SIZE = 4096;

// Input/InputSize: the unit's clusters as read from the volume.
// Output/UnitSize: the unit's uncompressed size (16 clusters); Output must
// hold UnitSize bytes.
// Produced: out, the end of the last chunk's output (at most UnitSize).
//
// On success all UnitSize bytes of Output are written: chunk k's bytes start
// at k * 4096, and every byte no chunk produced (the rest of a short chunk's
// slot, the slots after a zero header or after the input's end) is zero.
// Returns EFI_SUCCESS, or EFI_VOLUME_CORRUPTED for a chunk whose header
// claims more bytes than the input holds, a back-reference before its
// chunk's first byte, or output past its chunk's slot or past the unit; on
// failure Output holds no meaning and must not reach a caller.
EFI_STATUS NtfsLznt1DecompressUnit(const UINT8 *Input, UINT32 InputSize, UINT8 *Output, UINT32 UnitSize,
                                   UINT32 *Produced);
