// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Lzx.h"

#include "NtfsBytes.h"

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

// Updates Lengths[0, Count) by the differences the pretree codes.
EFI_STATUS LzxReadLengths(NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, UINT8 *Lengths, UINT32 Count) {
  UINT8 PretreeLengths[NTFS_LZX_PRETREE_SYMBOLS];
  for (UINT32 I = 0; I < NTFS_LZX_PRETREE_SYMBOLS; I++) {
    PretreeLengths[I] = static_cast<UINT8>(Reader->Read(LZX_PRETREE_LENGTH_BITS));
  }
  EFI_STATUS Status =
      NtfsHuffmanBuild(&Context->Pretree, PretreeLengths, NTFS_LZX_PRETREE_SYMBOLS, LZX_MAX_CODE_LENGTH);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 I = 0;
  while (I < Count) {
    UINT32 Symbol = NtfsHuffmanSymbol(&Context->Pretree, Reader);
    UINT32 Run = 1;
    UINT32 Value = 0;
    if (Symbol == LZX_ZEROS_SHORT) {
      Run = LZX_ZEROS_SHORT_BASE + Reader->Read(LZX_ZEROS_SHORT_BITS);
    } else if (Symbol == LZX_ZEROS_LONG) {
      Run = LZX_ZEROS_LONG_BASE + Reader->Read(LZX_ZEROS_LONG_BITS);
    } else {
      if (Symbol == LZX_SAME_RUN) {
        Run = LZX_SAME_RUN_BASE + Reader->Read(LZX_SAME_RUN_BITS);
        Symbol = NtfsHuffmanSymbol(&Context->Pretree, Reader);
      }
      if (Symbol >= LZX_LENGTH_STEPS) {
        return EFI_VOLUME_CORRUPTED;
      }
      Value = (Lengths[I] + LZX_LENGTH_STEPS - Symbol) % LZX_LENGTH_STEPS;
    }
    if (Reader->Overrun || Run > Count - I) {
      return EFI_VOLUME_CORRUPTED;
    }
    for (UINT32 End = I + Run; I < End; I++) {
      Lengths[I] = static_cast<UINT8>(Value);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS LzxReadCodes(NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader) {
  EFI_STATUS Status = LzxReadLengths(Context, Reader, Context->MainLengths, LZX_LITERALS);
  if (!EFI_ERROR(Status)) {
    Status = LzxReadLengths(Context, Reader, Context->MainLengths + LZX_LITERALS,
                            NTFS_LZX_MAIN_SYMBOLS - LZX_LITERALS);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsHuffmanBuild(&Context->Main, Context->MainLengths, NTFS_LZX_MAIN_SYMBOLS, LZX_MAX_CODE_LENGTH);
  }
  if (!EFI_ERROR(Status)) {
    Status = LzxReadLengths(Context, Reader, Context->LengthLengths, NTFS_LZX_LENGTH_SYMBOLS);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsHuffmanBuild(&Context->Length, Context->LengthLengths, NTFS_LZX_LENGTH_SYMBOLS, LZX_MAX_CODE_LENGTH);
  }
  return Status;
}

// Decodes items of a verbatim or aligned block until *Out reaches BlockEnd.
// A match may run past it (not past ChunkSize); the next block's size
// still counts from BlockEnd.
EFI_STATUS LzxDecodeItems(NTFS_LZX_CONTEXT *Context, NtfsBitReader16 *Reader, bool Aligned, UINT8 *Output,
                          UINT32 *Out, UINT32 BlockEnd, UINT32 ChunkSize, UINT32 *Repeated) {
  UINT32 Position = *Out;
  while (Position < BlockEnd) {
    UINT32 Symbol = NtfsHuffmanSymbol(&Context->Main, Reader);
    if (Symbol == NTFS_HUFFMAN_INVALID || Reader->Overrun) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Symbol < LZX_LITERALS) {
      Output[Position++] = static_cast<UINT8>(Symbol);
      continue;
    }
    Symbol -= LZX_LITERALS;
    UINT32 Length = Symbol & LZX_LENGTH_HEADER_MASK;
    if (Length == LZX_LENGTH_HEADER_MASK) {
      UINT32 More = NtfsHuffmanSymbol(&Context->Length, Reader);
      if (More == NTFS_HUFFMAN_INVALID) {
        return EFI_VOLUME_CORRUPTED;
      }
      Length += More;
    }
    Length += LZX_MIN_MATCH;

    UINT32 Slot = Symbol / LZX_LENGTH_HEADERS;
    UINT32 Offset;
    if (Slot < LZX_REPEATED_OFFSETS) {
      Offset = Repeated[Slot];
      Repeated[Slot] = Repeated[0];
      Repeated[0] = Offset;
    } else {
      UINT32 Footer = LZX_SLOTS.Footer[Slot];
      UINT32 Extra;
      if (Aligned && Footer >= LZX_ALIGNED_BITS) {
        Extra = Reader->Read(Footer - LZX_ALIGNED_BITS) << LZX_ALIGNED_BITS;
        UINT32 Low = NtfsHuffmanSymbol(&Context->Aligned, Reader);
        if (Low == NTFS_HUFFMAN_INVALID) {
          return EFI_VOLUME_CORRUPTED;
        }
        Extra += Low;
      } else {
        Extra = Reader->Read(Footer);
      }
      Offset = LZX_SLOTS.Base[Slot] + Extra - LZX_OFFSET_ADJUSTMENT;
      Repeated[2] = Repeated[1];
      Repeated[1] = Repeated[0];
      Repeated[0] = Offset;
    }
    // Offset 0 can come only from an uncompressed block's repeated offsets.
    if (Reader->Overrun || Offset == 0 || Offset > Position || Length > ChunkSize - Position) {
      return EFI_VOLUME_CORRUPTED;
    }
    for (UINT32 End = Position + Length; Position < End; Position++) {
      Output[Position] = Output[Position - Offset];
    }
  }
  *Out = Position;
  return EFI_SUCCESS;
}

EFI_STATUS LzxCopyUncompressed(NtfsBitReader16 *Reader, UINT8 *Output, UINT32 *Out, UINT32 BlockEnd,
                               UINT32 BlockSize, UINT32 *Repeated) {
  Reader->AlignForBytes();
  for (UINT32 I = 0; I < LZX_REPEATED_OFFSETS; I++) {
    Repeated[I] = Reader->TakeBytes(sizeof(UINT32));
  }
  // A match of the block before may have run into this block's bytes.
  if (Reader->Overrun || *Out != BlockEnd - BlockSize || BlockSize > Reader->Size - Reader->Next) {
    return EFI_VOLUME_CORRUPTED;
  }
  for (UINT32 I = 0; I < BlockSize; I++) {
    Output[*Out + I] = Reader->In[Reader->Next + I];
  }
  *Out += BlockSize;
  // Odd-sized blocks are padded to keep the words aligned.
  Reader->Next += BlockSize + (BlockSize & 1);
  Reader->ResumeBits();
  return EFI_SUCCESS;
}

void LzxUndoCallTranslation(UINT8 *Output, UINT32 Size) {
  if (Size <= LZX_UNTRANSLATED_TAIL) {
    return;
  }
  for (UINT32 I = 0; I < Size - LZX_UNTRANSLATED_TAIL;) {
    if (Output[I] != LZX_E8) {
      I++;
      continue;
    }
    UINT8 *Field = Output + I + 1;
    INT32 Target = static_cast<INT32>(NtfsBytes(Field, sizeof(UINT32)).U32(0));
    INT32 Position = static_cast<INT32>(I);
    if (Target >= -Position && Target < LZX_TRANSLATION_SIZE) {
      INT32 Relative = Target >= 0 ? Target - Position : Target + LZX_TRANSLATION_SIZE;
      for (UINT32 B = 0; B < sizeof(UINT32); B++) {
        Field[B] = static_cast<UINT8>(static_cast<UINT32>(Relative) >> (NTFS_BITS_PER_BYTE * B));
      }
    }
    I += LZX_CALL_SIZE;
  }
}

}  // namespace

EFI_STATUS NtfsLzxDecompress(NTFS_LZX_CONTEXT *Context, const UINT8 *Input, UINT32 InputSize, UINT8 *Output,
                             UINT32 ChunkSize, UINT32 *Produced) {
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
  UINT32 Repeated[LZX_REPEATED_OFFSETS] = {1, 1, 1};
  NtfsBitReader16 Reader(Input, InputSize, 0);
  UINT32 Out = 0;
  UINT32 BlockEnd = 0;
  while (BlockEnd < ChunkSize) {
    UINT32 Type = Reader.Read(LZX_BLOCK_TYPE_BITS);
    UINT32 BlockSize = Reader.Read(1) != 0 ? LZX_DEFAULT_BLOCK_SIZE : Reader.Read(LZX_BLOCK_SIZE_BITS);
    if (Reader.Overrun || BlockSize == 0) {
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
        for (UINT8 &Length : AlignedLengths) {
          Length = static_cast<UINT8>(Reader.Read(LZX_ALIGNED_LENGTH_BITS));
        }
        Status = NtfsHuffmanBuild(&Context->Aligned, AlignedLengths, NTFS_LZX_ALIGNED_SYMBOLS, LZX_MAX_CODE_LENGTH);
      }
      if (!EFI_ERROR(Status)) {
        Status = LzxReadCodes(Context, &Reader);
      }
      if (!EFI_ERROR(Status)) {
        Status = LzxDecodeItems(Context, &Reader, Type == LZX_BLOCK_ALIGNED, Output, &Out, BlockEnd, ChunkSize,
                                Repeated);
      }
    } else if (Type == LZX_BLOCK_UNCOMPRESSED) {
      Status = LzxCopyUncompressed(&Reader, Output, &Out, BlockEnd, BlockSize, Repeated);
    } else {
      Status = EFI_VOLUME_CORRUPTED;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  LzxUndoCallTranslation(Output, ChunkSize);
  *Produced = ChunkSize;
  return EFI_SUCCESS;
}
