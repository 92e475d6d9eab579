// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Lznt1.h"

#include "HotCode.h"

#include "NtfsBytes.h"

namespace {

constexpr UINT32 LZNT1_HEADER_SIZE = 2;
constexpr UINT16 LZNT1_SIZE_MASK = 0x0FFF;
constexpr UINT16 LZNT1_COMPRESSED = 0x8000;
constexpr UINT32 LZNT1_ITEMS_PER_FLAG = 8;
constexpr UINT32 LZNT1_TOKEN_SIZE = 2;
constexpr UINT32 LZNT1_MIN_MATCH = 3;
// A back-reference is offset-1 in the high bits and length-3 in the low
// bits. At output position P into the chunk the offset field is just wide
// enough for an offset of P (at least 4 bits), so the length field has 12
// bits while P <= 16, 11 while P <= 32, ..., 4 while P <= 4096.
constexpr UINT32 LZNT1_TOKEN_BITS = 16;
constexpr UINT32 LZNT1_MIN_OFFSET_BITS = 4;

UINT32 Lznt1OffsetBits(UINT32 Position) {
  UINT32 Bits = LZNT1_MIN_OFFSET_BITS;
  while ((1u << Bits) < Position) {
    Bits++;
  }
  return Bits;
}

// Decodes the compressed data [In, InEnd) into Slot, which holds SlotSize
// bytes; Written: out, the bytes produced.
EFI_STATUS Lznt1DecompressChunk(const UINT8 *In, const UINT8 *InEnd, UINT8 *Slot, UINT32 SlotSize, UINT32 *Written) {
  UINT32 Out = 0;
  while (In < InEnd) {
    UINT8 Flags = *In++;
    for (UINT32 Item = 0; Item < LZNT1_ITEMS_PER_FLAG && In < InEnd; Item++, Flags >>= 1) {
      if ((Flags & 1) == 0) {
        if (Out >= SlotSize) {
          return EFI_VOLUME_CORRUPTED;
        }
        Slot[Out++] = *In++;
        continue;
      }
      if (InEnd - In < static_cast<ptrdiff_t>(LZNT1_TOKEN_SIZE)) {
        return EFI_VOLUME_CORRUPTED;
      }
      UINT16 Token = NtfsBytes(In, LZNT1_TOKEN_SIZE).U16(0);
      In += LZNT1_TOKEN_SIZE;
      UINT32 LengthBits = LZNT1_TOKEN_BITS - Lznt1OffsetBits(Out);
      UINT32 Offset = (static_cast<UINT32>(Token) >> LengthBits) + 1;
      UINT32 Length = (Token & ((1u << LengthBits) - 1)) + LZNT1_MIN_MATCH;
      if (Offset > Out || Length > SlotSize - Out) {
        return EFI_VOLUME_CORRUPTED;
      }
      // Byte by byte: an offset shorter than the length repeats what the copy writes.
      for (UINT32 I = 0; I < Length; I++, Out++) {
        Slot[Out] = Slot[Out - Offset];
      }
    }
  }
  *Written = Out;
  return EFI_SUCCESS;
}

void Lznt1Zero(UINT8 *Bytes, UINT32 Size) {
  for (UINT32 I = 0; I < Size; I++) {
    Bytes[I] = 0;
  }
}

}  // namespace

NTFS_HOT_FUNCTION EFI_STATUS NtfsLznt1DecompressUnit(const UINT8 *Input, UINT32 InputSize, UINT8 *Output,
                                                     UINT32 UnitSize, UINT32 *Produced) {
  UINT32 In = 0;
  UINT32 SlotStart = 0;
  UINT32 End = 0;
  while (InputSize - In >= LZNT1_HEADER_SIZE) {
    UINT16 Header = NtfsBytes(Input, InputSize).U16(In);
    if (Header == 0) {
      break;
    }
    In += LZNT1_HEADER_SIZE;
    UINT32 DataSize = (Header & LZNT1_SIZE_MASK) + 1u;
    if (DataSize > InputSize - In || SlotStart >= UnitSize) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT32 SlotSize = UnitSize - SlotStart < NTFS_LZNT1_CHUNK_SIZE ? UnitSize - SlotStart : NTFS_LZNT1_CHUNK_SIZE;
    UINT8 *Slot = Output + SlotStart;
    UINT32 Written = 0;
    if ((Header & LZNT1_COMPRESSED) != 0) {
      EFI_STATUS Status = Lznt1DecompressChunk(Input + In, Input + In + DataSize, Slot, SlotSize, &Written);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    } else {
      if (DataSize > SlotSize) {
        return EFI_VOLUME_CORRUPTED;
      }
      for (UINT32 I = 0; I < DataSize; I++) {
        Slot[I] = Input[In + I];
      }
      Written = DataSize;
    }
    Lznt1Zero(Slot + Written, SlotSize - Written);
    End = SlotStart + Written;
    In += DataSize;
    SlotStart += SlotSize;
  }
  if (SlotStart < UnitSize) {
    Lznt1Zero(Output + SlotStart, UnitSize - SlotStart);
  }
  *Produced = End;
  return EFI_SUCCESS;
}
