// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The bit stream of XPRESS with Huffman coding and of LZX: 16-bit
// little-endian words, each read from its most significant bit down, with
// plain bytes between the words where the format puts them.
//
// The reader keeps up to 64 bits in a buffer and tops it up with as many
// whole words as fit from one 8-byte load, without a branch, so a decoder
// refills once per item and reads all its fields from the buffer. Where
// the formats put plain bytes, their position depends on how many words a
// reader loading one word at a time would have taken; the byte calls below
// work that out from the bits still unread and give back whatever was
// loaded beyond it.
//
// Words past the end of the input read as zero bits so that a decoder may
// look ahead freely; a decoder that consumed any of them (Overrun) or
// takes a byte past the end fails, so a truncated stream never reads
// outside its buffer.

#pragma once

#include "NtfsBytes.h"
#include "WideAccess.h"

constexpr UINT32 NTFS_BIT_WORD = 16;
constexpr UINT32 NTFS_BIT_WORD_BYTES = 2;
constexpr UINT32 NTFS_BIT_BUFFER = 64;
constexpr UINT32 NTFS_BITS_PER_BYTE = 8;
// A refill leaves at least this many bits (at most 63).
constexpr UINT32 NTFS_BIT_REFILL = 48;
constexpr UINT32 NTFS_BIT_PEEK_MAX = 32;
constexpr UINT32 NTFS_BIT_LOAD_BYTES = sizeof(UINT64);
constexpr UINT64 NTFS_BIT_LOW_WORDS = 0x0000FFFF0000FFFFull;
// No chunk's items reach this far into their input (a 64 KiB chunk reads
// at most about 1 MiB), so a larger input is cut here and positions past
// the end never overflow.
constexpr UINT32 NTFS_BIT_MAX_INPUT = 1u << 30;

struct NtfsBitReader16 {
  const UINT8 *In = nullptr;
  UINT32 Size = 0;
  UINT32 Pos = 0;       // the byte after the last word counted (past Size once words run out)
  // Unconsumed bits from bit 63 down. Below them are zeros or the stream's
  // next bits, as a refill left them, so a refill may OR them in again.
  UINT64 Buffer = 0;
  UINT32 Count = 0;     // bits in Buffer (at most 63)
  UINT32 Phantom = 0;   // the last Phantom bits of Buffer lie past the input

  NtfsBitReader16(const UINT8 *Input, UINT32 InputSize)
      : In(Input), Size(InputSize < NTFS_BIT_MAX_INPUT ? InputSize : NTFS_BIT_MAX_INPUT) {}

  // True when Refills unchecked refills stay inside the input.
  bool HasInputFor(UINT32 Refills) const { return Pos + Refills * NTFS_BIT_LOAD_BYTES <= Size; }
  // The four little-endian words at Bytes as bits, the first word on top.
  static UINT64 WordsAt(const UINT8 *Bytes) {
    UINT64 Words = NtfsLoad64(Bytes);
    Words = (Words << 32) | (Words >> 32);
    return ((Words & NTFS_BIT_LOW_WORDS) << NTFS_BIT_WORD) | ((Words >> NTFS_BIT_WORD) & NTFS_BIT_LOW_WORDS);
  }
  // A refill takes whole words while 16 bits are free: the words it takes
  // from a buffer holding Count bits (at most 63).
  static UINT32 WordsTaken(UINT32 Count) { return (NTFS_BIT_BUFFER - 1 - Count) / NTFS_BIT_WORD; }
  // Refills without looking at the input's end: for a caller that made sure of it with HasInputFor.
  void RefillFast() {
    Buffer |= WordsAt(In + Pos) >> Count;
    UINT32 Taken = WordsTaken(Count);
    Pos += Taken * NTFS_BIT_WORD_BYTES;
    Count += Taken * NTFS_BIT_WORD;
  }
  void Refill() {
    if (Count < NTFS_BIT_REFILL) {
      if (HasInputFor(1)) {
        RefillFast();
      } else {
        RefillTail();
      }
    }
  }
  void RefillTail() {
    Buffer = Count == 0 ? 0 : Buffer & (~0ull << (NTFS_BIT_BUFFER - Count));
    while (Count < NTFS_BIT_REFILL) {
      UINT64 Word = 0;
      if (Pos <= Size && Size - Pos >= NTFS_BIT_WORD_BYTES) {
        Word = In[Pos] | (static_cast<UINT32>(In[Pos + 1]) << NTFS_BITS_PER_BYTE);
      } else {
        Phantom += NTFS_BIT_WORD;
      }
      Pos += NTFS_BIT_WORD_BYTES;
      Buffer |= Word << (NTFS_BIT_BUFFER - NTFS_BIT_WORD - Count);
      Count += NTFS_BIT_WORD;
    }
  }

  // The next Bits bits (0 to 32, no more than Count), not consumed.
  UINT32 Peek(UINT32 Bits) const {
    return static_cast<UINT32>((Buffer >> NTFS_BIT_PEEK_MAX) >> (NTFS_BIT_PEEK_MAX - Bits));
  }
  // The same for 1 to 32 bits, in one shift.
  UINT32 PeekTop(UINT32 Bits) const { return static_cast<UINT32>(Buffer >> (NTFS_BIT_BUFFER - Bits)); }
  void Consume(UINT32 Bits) {
    Buffer <<= Bits;
    Count -= Bits;
  }
  UINT32 Read(UINT32 Bits) {
    UINT32 Value = Peek(Bits);
    Consume(Bits);
    return Value;
  }
  bool Overrun() const { return Count < Phantom; }

  // Gives back the words loaded beyond the last Keep bits (Keep <= Count,
  // Count - Keep whole words), so the next word or byte comes after them.
  void GiveBack(UINT32 Keep) {
    UINT32 Words = (Count - Keep) / NTFS_BIT_WORD;
    Pos -= Words * NTFS_BIT_WORD_BYTES;
    UINT32 Dropped = Words * NTFS_BIT_WORD;
    Phantom = Phantom > Dropped ? Phantom - Dropped : 0;
    Count = Keep;
    Buffer = Keep == 0 ? 0 : Buffer & (~0ull << (NTFS_BIT_BUFFER - Keep));
  }
  // Plain little-endian bytes at the current byte position; false (and
  // nothing consumed) when they are not all inside the input.
  bool TakeBytes(UINT32 Bytes, UINT32 *Value) {
    if (Pos > Size || Size - Pos < Bytes) {
      return false;
    }
    *Value = static_cast<UINT32>(NtfsBytes(In + Pos, Bytes).Le(0, Bytes));
    Pos += Bytes;
    return true;
  }

  // XPRESS: plain bytes come after the words a reader that loads a word
  // whenever fewer than 16 bits are left would have loaded: it holds 16 to
  // 31 unread bits once anything was read. Call after reading at least
  // one bit.
  void StartBytesKeeping16() { GiveBack(NTFS_BIT_WORD + Count % NTFS_BIT_WORD); }
  // LZX: ends the bit stream for plain bytes: skips the rest of the
  // current word, or a whole word of padding when the bits read so far end
  // on a word, and gives back the whole words loaded ahead. Refill first.
  void AlignForBytes() {
    UINT32 Pad = Count % NTFS_BIT_WORD != 0 ? Count % NTFS_BIT_WORD : NTFS_BIT_WORD;
    Consume(Pad);
    // Padding past the input leaves the byte position past it too, where
    // no byte can be taken.
    GiveBack(0);
  }
  // Starts the bit stream again at byte Position.
  void ResumeBits(UINT32 Position) {
    Pos = Position;
    Buffer = 0;
    Count = 0;
    Phantom = 0;
  }
};
