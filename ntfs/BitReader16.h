// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The bit stream of XPRESS with Huffman coding and of LZX: 16-bit
// little-endian words, each read from its most significant bit down, with
// plain bytes between the words where the format puts them.
//
// Words past the end of the input read as zero bits so that a decoder may
// look ahead freely; consuming one of those bits marks the reader Overrun,
// and a byte taken past the end does too. A decoder checks Overrun before
// it trusts what it read, so a truncated stream fails but never reads
// outside its buffer.

#pragma once

#include "NtfsBytes.h"

constexpr UINT32 NTFS_BIT_WORD = 16;
constexpr UINT32 NTFS_BIT_WORD_BYTES = 2;
constexpr UINT32 NTFS_BIT_BUFFER = 64;
constexpr UINT32 NTFS_BITS_PER_BYTE = 8;

struct NtfsBitReader16 {
  const UINT8 *In = nullptr;
  UINT32 Size = 0;
  UINT32 Next = 0;      // the byte after the last word loaded
  UINT64 Buffer = 0;    // unconsumed bits, from bit 63 down
  UINT32 Count = 0;     // bits in Buffer
  UINT32 Phantom = 0;   // the last Phantom bits of Buffer lie past the input
  UINT32 Keep = 0;      // Skip refills to at least this many bits
  bool Overrun = false;

  // Keep 16 gives the XPRESS reader: 32 bits loaded at the start and never
  // fewer than 16 after a read, so plain bytes come after the words
  // already loaded. Keep 0 gives the LZX reader, which loads words only as
  // they are needed.
  NtfsBitReader16(const UINT8 *Input, UINT32 InputSize, UINT32 KeepBits) : In(Input), Size(InputSize), Keep(KeepBits) {
    Fill(2 * KeepBits);
  }

  void Load() {
    NtfsBytes View(In, Size);
    UINT64 Word = View.U16(Next);
    if (!View.Has(Next, NTFS_BIT_WORD_BYTES)) {
      Phantom += NTFS_BIT_WORD;
    }
    Next += NTFS_BIT_WORD_BYTES;
    Buffer |= Word << (NTFS_BIT_BUFFER - NTFS_BIT_WORD - Count);
    Count += NTFS_BIT_WORD;
  }
  void Fill(UINT32 Bits) {
    while (Count < Bits) {
      Load();
    }
  }
  // The next Bits bits (1 to 16) without consuming them.
  UINT32 Peek(UINT32 Bits) {
    Fill(Bits);
    return static_cast<UINT32>(Buffer >> (NTFS_BIT_BUFFER - Bits));
  }
  // Consumes Bits bits (at most 16, all peeked before).
  void Skip(UINT32 Bits) {
    if (Bits > Count - Phantom) {
      Overrun = true;
    }
    Buffer <<= Bits;
    Count -= Bits;
    if (Count < Keep) {
      Load();
    }
  }
  // The next Bits bits (0 to 16), consumed.
  UINT32 Read(UINT32 Bits) {
    if (Bits == 0) {
      return 0;
    }
    UINT32 Value = Peek(Bits);
    Skip(Bits);
    return Value;
  }
  // Plain little-endian bytes at the current byte position.
  UINT32 TakeBytes(UINT32 Bytes) {
    NtfsBytes View(In, Size);
    if (!View.Has(Next, Bytes)) {
      Overrun = true;
      Next = Size;
      return 0;
    }
    UINT32 Value = static_cast<UINT32>(View.Le(Next, Bytes));
    Next += Bytes;
    return Value;
  }
  // Ends the bit stream for plain bytes: skips the rest of the current
  // word, or a whole word of padding when the bits read so far end on a
  // word, and gives back to the byte position the whole words loaded
  // ahead.
  void AlignForBytes() {
    UINT32 Pad = Count % NTFS_BIT_WORD != 0 ? Count % NTFS_BIT_WORD : NTFS_BIT_WORD;
    Fill(Pad);
    Skip(Pad);
    Next -= Count / NTFS_BITS_PER_BYTE;
    Buffer = 0;
    Count = 0;
    Phantom = 0;
  }
  // Starts the bit stream again at the current byte position.
  void ResumeBits() {
    Buffer = 0;
    Count = 0;
    Phantom = 0;
    Fill(2 * Keep);
  }
};
