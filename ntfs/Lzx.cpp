// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Lzx.h"

#include "HotCode.h"

#include "NtfsBytes.h"
#include "WideAccess.h"

namespace {

constexpr UINT32 LZX_BLOCK_TYPE_BITS = 3;
constexpr UINT32 LZX_BLOCK_VERBATIM = 1;
constexpr UINT32 LZX_BLOCK_ALIGNED = 2;
constexpr UINT32 LZX_BLOCK_UNCOMPRESSED = 3;
constexpr UINT32 LZX_BLOCK_SIZE_BITS = 16;
constexpr UINT32 LZX_DEFAULT_BLOCK_SIZE = 32768;

constexpr UINT32 LZX_LITERALS = 256;
constexpr UINT32 LZX_OFFSET_SLOTS = 30;
constexpr UINT32 LZX_LENGTH_HEADERS = 8;
constexpr UINT32 LZX_LENGTH_HEADER_MASK = LZX_LENGTH_HEADERS - 1;
constexpr UINT32 LZX_MIN_MATCH = 2;
constexpr UINT32 LZX_REPEATED_OFFSETS = 3;
// Slots 0-2 repeat an offset, so the other slots code offset + 2.
constexpr UINT32 LZX_OFFSET_ADJUSTMENT = 2;
constexpr UINT32 LZX_ALIGNED_BITS = 3;
constexpr UINT32 LZX_MAX_CODE_LENGTH = 16;

constexpr UINT32 LZX_PRETREE_LENGTH_BITS = 4;
constexpr UINT32 LZX_ALIGNED_LENGTH_BITS = 3;
constexpr UINT32 LZX_LENGTH_STEPS = 17;  // lengths are sent as differences modulo 17
constexpr UINT32 LZX_ZEROS_SHORT = 17;   // 4 + 4-bit count zero lengths
constexpr UINT32 LZX_ZEROS_LONG = 18;    // 20 + 5-bit count zero lengths
constexpr UINT32 LZX_SAME_RUN = 19;      // 4 + 1-bit count copies of one difference
constexpr UINT32 LZX_ZEROS_SHORT_BASE = 4;
constexpr UINT32 LZX_ZEROS_SHORT_BITS = 4;
constexpr UINT32 LZX_ZEROS_LONG_BASE = 20;
constexpr UINT32 LZX_ZEROS_LONG_BITS = 5;
constexpr UINT32 LZX_SAME_RUN_BASE = 4;
constexpr UINT32 LZX_SAME_RUN_BITS = 1;

constexpr UINT8 LZX_E8 = 0xE8;
constexpr INT32 LZX_TRANSLATION_SIZE = 12000000;
constexpr UINT32 LZX_UNTRANSLATED_TAIL = 10;
constexpr UINT32 LZX_CALL_SIZE = 5;

// Offset slot s covers FooterBits(s) extra bits from SlotBase(s) on.
constexpr UINT32 LzxFooterBits(UINT32 Slot) { return Slot < 4 ? 0 : Slot / 2 - 1; }

struct LzxSlots {
  UINT32 Base[LZX_OFFSET_SLOTS];
  UINT8 Footer[LZX_OFFSET_SLOTS];
  constexpr LzxSlots() : Base(), Footer() {
    UINT32 Next = 0;
    for (UINT32 Slot = 0; Slot < LZX_OFFSET_SLOTS; Slot++) {
      Base[Slot] = Next;
      Footer[Slot] = static_cast<UINT8>(LzxFooterBits(Slot));
      Next += 1u << Footer[Slot];
    }
  }
};
constexpr LzxSlots LZX_SLOTS;
static_assert(LZX_SLOTS.Base[LZX_OFFSET_SLOTS - 1] + (1u << LZX_SLOTS.Footer[LZX_OFFSET_SLOTS - 1]) ==
                  NTFS_LZX_MAX_CHUNK,
              "30 slots reach offsets up to the 32 KiB window less 3");
static_assert(NTFS_LZX_MAIN_SYMBOLS == LZX_LITERALS + LZX_LENGTH_HEADERS * LZX_OFFSET_SLOTS, "main code size");

// Tops up Reader when it holds fewer than Bits bits.
__attribute__((always_inline)) inline void LzxEnsure(NtfsBitReader16 *Reader, UINT32 Bits) {
  if (Reader->Count < Bits) {
    if (Reader->HasInputFor(1)) {
      Reader->RefillFast();
    } else {
      Reader->RefillTail();
    }
  }
}

// Updates Lengths[0, Count) by the differences the pretree codes.
EFI_STATUS LzxReadLengths(NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Lengths, UINT32 Count) {
  // The reader in a local, which stays in registers: the lengths' bytes
  // may alias anything reached through a pointer.
  NtfsBitReader16 Bits = *Reader;
  UINT8 PretreeLengths[NTFS_LZX_PRETREE_SYMBOLS];
  constexpr UINT32 LENGTHS_PER_REFILL = NTFS_BIT_REFILL / LZX_PRETREE_LENGTH_BITS;
  for (UINT32 I = 0; I < NTFS_LZX_PRETREE_SYMBOLS; I++) {
    if (I % LENGTHS_PER_REFILL == 0) {
      Bits.Refill();
    }
    PretreeLengths[I] = static_cast<UINT8>(Bits.Read(LZX_PRETREE_LENGTH_BITS));
  }
  EFI_STATUS Status =
      NtfsHuffmanBuild(&Context->Pretree, PretreeLengths, NTFS_LZX_PRETREE_SYMBOLS, LZX_MAX_CODE_LENGTH);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The longest step: a run symbol, its count and the difference's symbol,
  // each pretree code at most 15 bits.
  constexpr UINT32 LONGEST_STEP = 2 * ((1u << LZX_PRETREE_LENGTH_BITS) - 1) + LZX_SAME_RUN_BITS;
  UINT32 I = 0;
  while (I < Count) {
    LzxEnsure(&Bits, LONGEST_STEP);
    UINT32 Symbol = NtfsHuffmanSymbol(&Context->Pretree, &Bits);
    UINT32 Run = 1;
    UINT32 Value = 0;
    if (Symbol == LZX_ZEROS_SHORT) {
      Run = LZX_ZEROS_SHORT_BASE + Bits.Read(LZX_ZEROS_SHORT_BITS);
    } else if (Symbol == LZX_ZEROS_LONG) {
      Run = LZX_ZEROS_LONG_BASE + Bits.Read(LZX_ZEROS_LONG_BITS);
    } else {
      if (Symbol == LZX_SAME_RUN) {
        Run = LZX_SAME_RUN_BASE + Bits.Read(LZX_SAME_RUN_BITS);
        Symbol = NtfsHuffmanSymbol(&Context->Pretree, &Bits);
      }
      if (Symbol >= LZX_LENGTH_STEPS) {
        return EFI_VOLUME_CORRUPTED;
      }
      // The difference modulo 17 of two values below 17.
      INT32 Difference = static_cast<INT32>(Lengths[I]) - static_cast<INT32>(Symbol);
      Value = static_cast<UINT32>(Difference < 0 ? Difference + static_cast<INT32>(LZX_LENGTH_STEPS) : Difference);
    }
    if (Bits.Overrun() || Run > Count - I) {
      return EFI_VOLUME_CORRUPTED;
    }
    for (UINT32 End = I + Run; I < End; I++) {
      Lengths[I] = static_cast<UINT8>(Value);
    }
  }
  *Reader = Bits;
  return EFI_SUCCESS;
}

// Calls: set when the main code has a code for 0xE8.
EFI_STATUS LzxReadCodes(NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, bool *Calls) {
  EFI_STATUS Status = LzxReadLengths(Context, Reader, Context->MainLengths, LZX_LITERALS);
  if (!EFI_ERROR(Status)) {
    Status = LzxReadLengths(Context, Reader, Context->MainLengths + LZX_LITERALS,
                            NTFS_LZX_MAIN_SYMBOLS - LZX_LITERALS);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsHuffmanBuild(&Context->Main, Context->MainLengths, NTFS_LZX_MAIN_SYMBOLS, LZX_MAX_CODE_LENGTH);
    *Calls |= Context->MainLengths[LZX_E8] != 0;
  }
  if (!EFI_ERROR(Status)) {
    Status = LzxReadLengths(Context, Reader, Context->LengthLengths, NTFS_LZX_LENGTH_SYMBOLS);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsHuffmanBuild(&Context->Length, Context->LengthLengths, NTFS_LZX_LENGTH_SYMBOLS, LZX_MAX_CODE_LENGTH);
  }
  return Status;
}

// What carries from block to block: the repeated offsets, and whether a
// 0xE8 byte may have been written (every byte of a chunk is a literal, a
// copy of an earlier byte or a byte of an uncompressed block, so with no
// code for the literal and no uncompressed block the chunk holds no call
// to translate back).
struct LzxState {
  UINT32 R0, R1, R2;
  bool Calls;
  UINT32 WordBytes;  // the bytes of the input the context's Words hold
};

// Fills Words with the first whole 8-byte groups of Input, the bytes of
// each 16-bit word exchanged; returns how many bytes it holds.
UINT32 LzxExchangeWords(UINT8 *Words, const UINT8 *Input, UINT32 InputSize) {
  constexpr UINT64 LOW_BYTES = 0x00FF00FF00FF00FFull;
  UINT32 Size = (InputSize < NTFS_LZX_MAX_CHUNK ? InputSize : NTFS_LZX_MAX_CHUNK) & ~(NTFS_WIDE_BYTES - 1);
  for (UINT32 At = 0; At < Size; At += NTFS_WIDE_BYTES) {
    UINT64 Group = NtfsLoad64(Input + At);
    NtfsStore64(Words + At, ((Group >> NTFS_BITS_PER_BYTE) & LOW_BYTES) | ((Group & LOW_BYTES) << NTFS_BITS_PER_BYTE));
  }
  return Size;
}

// Decodes a match of Symbol (a match symbol or NTFS_HUFFMAN_INVALID) to
// Output[*Position]. Reader holds 32 bits or more: the length symbol (16
// at most) and the offset's footer (13 at most; in an aligned block 10
// and an aligned symbol of 7, after a refill). False for a damaged match.
template <bool Aligned>
bool LzxMatch(UINT32 Symbol, const NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Output,
              UINT32 *Position, UINT32 ChunkSize, LzxState *State) {
  if (Symbol == NTFS_HUFFMAN_INVALID) {
    return false;
  }
  Symbol -= LZX_LITERALS;
  UINT32 Length = Symbol & LZX_LENGTH_HEADER_MASK;
  if (Length == LZX_LENGTH_HEADER_MASK) {
    UINT32 More = NtfsHuffmanSymbol(&Context->Length, Reader);
    if (More == NTFS_HUFFMAN_INVALID) {
      return false;
    }
    Length += More;
  }
  Length += LZX_MIN_MATCH;

  UINT32 Slot = Symbol / LZX_LENGTH_HEADERS;
  UINT32 Offset;
  if (Slot < LZX_REPEATED_OFFSETS) {
    Offset = State->R0;
    if (Slot == 1) {
      Offset = State->R1;
      State->R1 = State->R0;
    } else if (Slot == 2) {
      Offset = State->R2;
      State->R2 = State->R0;
    }
  } else {
    UINT32 Footer = LZX_SLOTS.Footer[Slot];
    UINT32 Extra;
    if (Aligned && Footer >= LZX_ALIGNED_BITS) {
      Reader->Refill();
      Extra = Reader->Read(Footer - LZX_ALIGNED_BITS) << LZX_ALIGNED_BITS;
      UINT32 Low = NtfsHuffmanSymbol(&Context->Aligned, Reader);
      if (Low == NTFS_HUFFMAN_INVALID) {
        return false;
      }
      Extra += Low;
    } else {
      Extra = Reader->Read(Footer);
    }
    Offset = LZX_SLOTS.Base[Slot] + Extra - LZX_OFFSET_ADJUSTMENT;
    State->R2 = State->R1;
    State->R1 = State->R0;
  }
  State->R0 = Offset;
  UINT32 Room = ChunkSize - *Position;
  // Offset 0 can come only from an uncompressed block's repeated offsets.
  if (Offset == 0 || Offset > *Position || Length > Room) {
    return false;
  }
  NtfsCopyMatch(Output, *Position, Offset, Length, Room);
  *Position += Length;
  return true;
}

// Decodes a literal or a match of a verbatim (Aligned false) or aligned
// block to Output[*Position], and after a literal one more item when the
// block has room. False for a damaged item.
template <bool Aligned>
bool LzxStep(const NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Position,
             UINT32 BlockEnd, UINT32 ChunkSize, LzxState *State) {
  Reader->Refill();
  // 48 bits: the main symbol (16 at most) and what its match needs.
  UINT32 Symbol = NtfsHuffmanSymbol(&Context->Main, Reader);
  if (Symbol < LZX_LITERALS) {
    Output[(*Position)++] = static_cast<UINT8>(Symbol);
    if (*Position == BlockEnd) {
      return true;
    }
    Symbol = NtfsHuffmanSymbol(&Context->Main, Reader);
    if (Symbol < LZX_LITERALS) {
      Output[(*Position)++] = static_cast<UINT8>(Symbol);
      return true;
    }
    Reader->Refill();
  }
  return LzxMatch<Aligned>(Symbol, Context, Reader, Output, Position, ChunkSize, State);
}

// The longest match, and how far the fast loop's copies may write past a
// match's end.
constexpr UINT32 LZX_MAX_MATCH = LZX_MIN_MATCH + LZX_LENGTH_HEADER_MASK + NTFS_LZX_LENGTH_SYMBOLS - 1;
constexpr UINT32 LZX_COPY_WORDS = 4;
constexpr UINT32 LZX_COPY_AHEAD = LZX_COPY_WORDS * NTFS_WIDE_BYTES;
// The fast loop runs while the output has room for a whole match and the
// copy's overshoot, and the input for the refills of one step (three: a
// literal's, the match's after it and an aligned offset's).
constexpr UINT32 LZX_FAST_ROOM = LZX_MAX_MATCH + LZX_COPY_AHEAD;
constexpr UINT32 LZX_FAST_INPUT = 3 * NTFS_BIT_LOAD_BYTES;

// The bit buffer of the fast loop, in locals: the output's bytes may alias
// anything reached through a pointer, so nothing it needs is kept behind
// one. In points into the exchanged copy of the input.
//
// Only the low 6 bits of Count are the bits held: a table entry is
// consumed by subtracting it whole, its symbol above the length borrowing
// only from the bits above.
struct LzxBits {
  UINT64 Buffer;
  UINT32 Count;
  const UINT8 *In;

  static constexpr UINT32 COUNT_MASK = NTFS_BIT_BUFFER - 1;
  static_assert(NTFS_HUFFMAN_ENTRY_LENGTH_MASK == COUNT_MASK, "an entry's length is its low 6 bits");
  static_assert(NTFS_BIT_REFILL == (COUNT_MASK & ~(NTFS_BIT_WORD - 1)), "a refill sets the bits above Count % 16");

  // As NtfsBitReader16's: it takes 3 - Count / 16 words, which leaves
  // 48 + Count % 16 bits.
  __attribute__((always_inline)) void Refill() {
    UINT32 Held = Count & COUNT_MASK;
    Buffer |= __builtin_bswap64(NtfsLoad64(In)) >> Held;
    In += (NTFS_BIT_REFILL / NTFS_BIT_WORD - Held / NTFS_BIT_WORD) * NTFS_BIT_WORD_BYTES;
    Count |= NTFS_BIT_REFILL;
  }
  __attribute__((always_inline)) void Consume(UINT32 Bits) {
    Buffer <<= Bits;
    Count -= Bits;
  }
  __attribute__((always_inline)) void ConsumeEntry(UINT32 Entry) {
    Buffer <<= Entry & COUNT_MASK;
    Count -= Entry;
  }
  // The next Bits bits (0 to 32), consumed.
  __attribute__((always_inline)) UINT32 Read(UINT32 Bits) {
    UINT32 Value = static_cast<UINT32>((Buffer >> NTFS_BIT_PEEK_MAX) >> (NTFS_BIT_PEEK_MAX - Bits));
    Consume(Bits);
    return Value;
  }
  // The table entry of the next symbol of a full-width code, or 0 when its
  // code is longer than the table or none; not consumed.
  template <UINT32 Bits, UINT32 Symbols>
  __attribute__((always_inline)) UINT32 Entry(const NtfsHuffmanCode<Bits, Symbols, Bits> &Code) const {
    return Code.Table[Buffer >> (NTFS_BIT_BUFFER - Bits)];
  }
};

// The entry of a code longer than its table, or 0 for bits that begin no code.
template <UINT32 Bits, UINT32 Symbols>
__attribute__((noinline)) UINT32 LzxLongEntry(const NtfsHuffmanCode<Bits, Symbols, Bits> &Code, UINT64 Buffer) {
  return NtfsHuffmanLongEntry(Code.Sorted, &Code.Shape,
                              static_cast<UINT32>(Buffer >> (NTFS_BIT_BUFFER - NTFS_HUFFMAN_MAX_LENGTH)));
}

// Decodes the items of a verbatim or aligned block from Output[*Out] on
// while they lie far from the chunk's end, from the block's last byte and
// from the input's end, so that no step checks them; the checked loop does
// the rest. The repeated offsets live in a small array indexed by the
// slot. False for a damaged item.
template <bool Aligned>
bool LzxDecodeFast(const NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Out,
                   UINT32 BlockEnd, UINT32 ChunkSize, LzxState *State) {
  UINT32 Size = State->WordBytes;
  if (ChunkSize < LZX_FAST_ROOM || Reader->Pos > Size || Size - Reader->Pos < LZX_FAST_INPUT) {
    return true;
  }
  // Before Last the block has two bytes left and the chunk room for the
  // longest match and its copy.
  UINT32 Stop = BlockEnd - 1 < ChunkSize - LZX_FAST_ROOM ? BlockEnd - 1 : ChunkSize - LZX_FAST_ROOM;
  UINT8 *Next = Output + *Out;
  UINT8 *const Last = Output + Stop;
  const UINT8 *const InLast = Context->Words + (Size - LZX_FAST_INPUT);
  LzxBits Bits = {Reader->Buffer, Reader->Count, Context->Words + Reader->Pos};
  UINT32 Recent[LZX_REPEATED_OFFSETS] = {State->R0, State->R1, State->R2};
  bool Intact = true;
  while (Next < Last && Bits.In <= InLast) {
    Bits.Refill();
    UINT32 Entry = Bits.Entry(Context->Main);
    if (Entry == 0 && (Entry = LzxLongEntry(Context->Main, Bits.Buffer)) == 0) {
      Intact = false;
      break;
    }
    Bits.ConsumeEntry(Entry);
    UINT32 Symbol = Entry >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
    if (Symbol < LZX_LITERALS) {
      *Next++ = static_cast<UINT8>(Symbol);
      Entry = Bits.Entry(Context->Main);
      if (Entry == 0 && (Entry = LzxLongEntry(Context->Main, Bits.Buffer)) == 0) {
        Intact = false;
        break;
      }
      Bits.ConsumeEntry(Entry);
      Symbol = Entry >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
      if (Symbol < LZX_LITERALS) {
        *Next++ = static_cast<UINT8>(Symbol);
        continue;
      }
      Bits.Refill();
    }
    Symbol -= LZX_LITERALS;
    UINT32 Header = Symbol & LZX_LENGTH_HEADER_MASK;
    UINT32 Slot = Symbol / LZX_LENGTH_HEADERS;
    UINT32 Length = Header + LZX_MIN_MATCH;
    if (Header == LZX_LENGTH_HEADER_MASK) {
      UINT32 More = Bits.Entry(Context->Length);
      if (More == 0 && (More = LzxLongEntry(Context->Length, Bits.Buffer)) == 0) {
        Intact = false;
        break;
      }
      Bits.ConsumeEntry(More);
      Length += More >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
    }

    UINT32 Offset;
    if (Slot < LZX_REPEATED_OFFSETS) {
      Offset = Recent[Slot];
      Recent[Slot] = Recent[0];
    } else {
      UINT32 Footer = LZX_SLOTS.Footer[Slot];
      UINT32 Extra;
      if (Aligned && Footer >= LZX_ALIGNED_BITS) {
        Bits.Refill();
        Extra = Bits.Read(Footer - LZX_ALIGNED_BITS) << LZX_ALIGNED_BITS;
        // The aligned code's lengths are 3 bits: its table holds every code.
        UINT32 Low = Bits.Entry(Context->Aligned);
        if (Low == 0) {
          Intact = false;
          break;
        }
        Bits.ConsumeEntry(Low);
        Extra += Low >> NTFS_HUFFMAN_ENTRY_LENGTH_BITS;
      } else {
        Extra = Bits.Read(Footer);
      }
      Offset = LZX_SLOTS.Base[Slot] + Extra - LZX_OFFSET_ADJUSTMENT;
      Recent[2] = Recent[1];
      Recent[1] = Recent[0];
    }
    Recent[0] = Offset;
    // Offset 0 (from an uncompressed block's repeated offsets) wraps round
    // too, and so fails with the offsets reaching before the chunk.
    if (Offset - 1 >= static_cast<UINT32>(Next - Output)) {
      Intact = false;
      break;
    }
    const UINT8 *From = Next - Offset;
    if (Offset >= NTFS_WIDE_BYTES) {
      // Each word read lies wholly before the word written.
      for (UINT32 Word = 0; Word < LZX_COPY_WORDS; Word++) {
        NtfsStore64(Next + Word * NTFS_WIDE_BYTES, NtfsLoad64(From + Word * NTFS_WIDE_BYTES));
      }
      for (UINT32 Done = LZX_COPY_AHEAD; Done < Length; Done += NTFS_WIDE_BYTES) {
        NtfsStore64(Next + Done, NtfsLoad64(From + Done));
      }
    } else {
      for (UINT32 Done = 0; Done < Length; Done++) {
        Next[Done] = From[Done];
      }
    }
    Next += Length;
  }
  Reader->Buffer = Bits.Buffer;
  Reader->Count = Bits.Count & LzxBits::COUNT_MASK;
  Reader->Pos = static_cast<UINT32>(Bits.In - Context->Words);
  State->R0 = Recent[0];
  State->R1 = Recent[1];
  State->R2 = Recent[2];
  *Out = static_cast<UINT32>(Next - Output);
  return Intact;
}

// Decodes items of a verbatim or aligned block until *Out reaches BlockEnd.
// A match may run past it (not past ChunkSize); the next block's size
// still counts from BlockEnd.
template <bool Aligned>
EFI_STATUS LzxDecodeItems(const NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Out,
                          UINT32 BlockEnd, UINT32 ChunkSize, LzxState *State) {
  if (!LzxDecodeFast<Aligned>(Context, Reader, Output, Out, BlockEnd, ChunkSize, State)) {
    return EFI_VOLUME_CORRUPTED;
  }
  while (*Out < BlockEnd) {
    if (!LzxStep<Aligned>(Context, Reader, Output, Out, BlockEnd, ChunkSize, State) || Reader->Overrun()) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS LzxCopyUncompressed(NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Out, UINT32 BlockEnd,
                               UINT32 BlockSize, LzxState *State) {
  Reader->Refill();
  Reader->AlignForBytes();
  UINT32 *Repeated[LZX_REPEATED_OFFSETS] = {&State->R0, &State->R1, &State->R2};
  for (UINT32 *Offset : Repeated) {
    if (!Reader->TakeBytes(sizeof(UINT32), Offset)) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  State->Calls = true;
  // A match of the block before may have run into this block's bytes.
  if (*Out != BlockEnd - BlockSize || BlockSize > Reader->Size - Reader->Pos) {
    return EFI_VOLUME_CORRUPTED;
  }
  __builtin_memcpy(Output + *Out, Reader->In + Reader->Pos, BlockSize);
  *Out += BlockSize;
  // Odd-sized blocks are padded to keep the words aligned.
  Reader->ResumeBits(Reader->Pos + BlockSize + (BlockSize & 1));
  return EFI_SUCCESS;
}

// The place of the first 0xE8 in Output[At, Limit), or one at or past
// Limit when there is none (At itself may lie past Limit): a word at a
// time, each byte of the word XORed with 0xE8 so that the call bytes
// become the zero bytes the word test finds.
UINT32 LzxNextCall(const UINT8 *Output, UINT32 At, UINT32 Limit) {
  constexpr UINT64 HIGH_BITS = 0x80 * NTFS_BYTE_LANES;
  while (At + NTFS_WIDE_BYTES <= Limit) {
    UINT64 Word = NtfsLoad64(Output + At) ^ (LZX_E8 * NTFS_BYTE_LANES);
    // The lowest byte flagged is the first zero byte (the flags above it may be borrows).
    UINT64 Zero = (Word - NTFS_BYTE_LANES) & ~Word & HIGH_BITS;
    if (Zero != 0) {
      return At + static_cast<UINT32>(__builtin_ctzll(Zero)) / NTFS_BITS_PER_BYTE;
    }
    At += NTFS_WIDE_BYTES;
  }
  while (At < Limit && Output[At] != LZX_E8) {
    At++;
  }
  return At;
}

void LzxUndoCallTranslation(UINT8 *Output, UINT32 Size) {
  if (Size <= LZX_UNTRANSLATED_TAIL) {
    return;
  }
  UINT32 Limit = Size - LZX_UNTRANSLATED_TAIL;
  for (UINT32 I = LzxNextCall(Output, 0, Limit); I < Limit; I = LzxNextCall(Output, I + LZX_CALL_SIZE, Limit)) {
    UINT8 *Field = Output + I + 1;
    INT32 Target = static_cast<INT32>(NtfsBytes(Field, sizeof(UINT32)).U32(0));
    INT32 Position = static_cast<INT32>(I);
    if (Target >= -Position && Target < LZX_TRANSLATION_SIZE) {
      INT32 Relative = Target >= 0 ? Target - Position : Target + LZX_TRANSLATION_SIZE;
      for (UINT32 B = 0; B < sizeof(UINT32); B++) {
        Field[B] = static_cast<UINT8>(static_cast<UINT32>(Relative) >> (NTFS_BITS_PER_BYTE * B));
      }
    }
  }
}

}  // namespace

NTFS_HOT_FUNCTION EFI_STATUS NtfsLzxDecompress(NTFS_LZX_CONTEXT *Context, const UINT8 *Input, UINT32 InputSize,
                                               UINT8 *Output, UINT32 ChunkSize, UINT32 *Produced) {
  *Produced = 0;
  if (ChunkSize == 0 || ChunkSize > NTFS_LZX_MAX_CHUNK) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT8 &Length : Context->MainLengths) {
    Length = 0;
  }
  for (UINT8 &Length : Context->LengthLengths) {
    Length = 0;
  }
  LzxState State = {1, 1, 1, false, 0};
  NtfsBitReader16 Reader(Input, InputSize);
  UINT32 Out = 0;
  UINT32 BlockEnd = 0;
  while (BlockEnd < ChunkSize) {
    Reader.Refill();
    UINT32 Type = Reader.Read(LZX_BLOCK_TYPE_BITS);
    UINT32 BlockSize = Reader.Read(1) != 0 ? LZX_DEFAULT_BLOCK_SIZE : Reader.Read(LZX_BLOCK_SIZE_BITS);
    if (Reader.Overrun() || BlockSize == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The last block of a short chunk may still claim the default size.
    if (BlockSize > ChunkSize - BlockEnd) {
      BlockSize = ChunkSize - BlockEnd;
    }
    BlockEnd += BlockSize;
    EFI_STATUS Status;
    if (Type == LZX_BLOCK_VERBATIM || Type == LZX_BLOCK_ALIGNED) {
      Status = EFI_SUCCESS;
      if (Type == LZX_BLOCK_ALIGNED) {
        UINT8 AlignedLengths[NTFS_LZX_ALIGNED_SYMBOLS];
        Reader.Refill();
        for (UINT8 &Length : AlignedLengths) {
          Length = static_cast<UINT8>(Reader.Read(LZX_ALIGNED_LENGTH_BITS));
        }
        Status = NtfsHuffmanBuild(&Context->Aligned, AlignedLengths, NTFS_LZX_ALIGNED_SYMBOLS, LZX_MAX_CODE_LENGTH);
      }
      if (!EFI_ERROR(Status)) {
        Status = LzxReadCodes(Context, &Reader, &State.Calls);
      }
      if (State.WordBytes == 0) {
        State.WordBytes = LzxExchangeWords(Context->Words, Input, InputSize);
      }
      if (!EFI_ERROR(Status)) {
        Status = Type == LZX_BLOCK_ALIGNED
                     ? LzxDecodeItems<true>(Context, &Reader, Output, &Out, BlockEnd, ChunkSize, &State)
                     : LzxDecodeItems<false>(Context, &Reader, Output, &Out, BlockEnd, ChunkSize, &State);
      }
    } else if (Type == LZX_BLOCK_UNCOMPRESSED) {
      Status = LzxCopyUncompressed(&Reader, Output, &Out, BlockEnd, BlockSize, &State);
    } else {
      Status = EFI_VOLUME_CORRUPTED;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (State.Calls) {
    LzxUndoCallTranslation(Output, ChunkSize);
  }
  *Produced = ChunkSize;
  return EFI_SUCCESS;
}
