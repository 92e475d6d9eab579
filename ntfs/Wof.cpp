// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Chunk I of a Compact OS file holds plain bytes [I << Shift, (I + 1) <<
// Shift), the last one fewer. Its stored bytes run from offset I - 1 of
// the table (0 for the first chunk) to offset I (the stream's end for the
// last), counted from the table's end. Stored as long as plain, it is
// plain; shorter, it is compressed on its own; longer, it is damaged.

#include "OnDisk.h"
#include "Wof.h"

namespace {

template <typename T> T Smaller(T A, T B) { return A < B ? A : B; }

// The chunk shift of an algorithm, or 0 for one the driver does not know.
UINT32 ChunkShiftOf(UINT32 Algorithm) {
  switch (Algorithm) {
  case NTFS_WOF_XPRESS4K:
    return 12;
  case NTFS_WOF_LZX:
    return 15;
  case NTFS_WOF_XPRESS8K:
    return 13;
  case NTFS_WOF_XPRESS16K:
    return 14;
  default:
    return 0;
  }
}

// A read of the compressed stream or its table that failed, as the status
// a caller of the reader sees.
EFI_STATUS Corrupted(EFI_STATUS Status) { return NtfsRequiredStatus(NtfsLookupOf(Status)); }

UINT32 PlainBytes(const NTFS_WOF *Wof, UINT64 Chunk) {
  UINT64 First = Chunk << Wof->ChunkShift;
  return static_cast<UINT32>(Smaller<UINT64>(Wof->FileSize - First, 1ull << Wof->ChunkShift));
}

// Table entry Index (0 to ChunkCount - 2), through the kept window.
EFI_STATUS TableEntry(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Index, UINT64 *Value) {
  if (Index < Wof->WindowFirst || Index - Wof->WindowFirst >= Wof->WindowCount) {
    UINT64 Entries = Wof->ChunkCount - 1;
    UINT32 Count = static_cast<UINT32>(Smaller<UINT64>(Entries - Index, NTFS_WOF_TABLE_WINDOW));
    UINT8 *Raw = reinterpret_cast<UINT8 *>(Wof->Window);
    Wof->WindowCount = 0;
    EFI_STATUS Status =
        NtfsReadStream(Volume, &Wof->Compressed, Index * Wof->EntryBytes, Count * Wof->EntryBytes, Raw);
    if (EFI_ERROR(Status)) {
      return Corrupted(Status);
    }
    // Widened in place from the last entry down, so no entry is overwritten
    // before it is read.
    NtfsBytes Bytes(Raw, Count * Wof->EntryBytes);
    for (UINT32 I = Count; I > 0; I--) {
      Wof->Window[I - 1] = Bytes.Le(static_cast<UINT64>(I - 1) * Wof->EntryBytes, Wof->EntryBytes);
    }
    Wof->WindowFirst = Index;
    Wof->WindowCount = Count;
  }
  *Value = Wof->Window[Index - Wof->WindowFirst];
  return EFI_SUCCESS;
}

// Where chunk Chunk's stored bytes lie in the stream, checked against the
// stream and the chunk's plain size.
EFI_STATUS ChunkExtent(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Chunk, UINT64 *Start, UINT32 *Stored) {
  UINT64 DataBytes = Wof->Compressed.Size - Wof->TableBytes;
  UINT64 Begin = 0;
  UINT64 End = DataBytes;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Chunk > 0) {
    Status = TableEntry(Volume, Wof, Chunk - 1, &Begin);
  }
  if (!EFI_ERROR(Status) && Chunk + 1 < Wof->ChunkCount) {
    Status = TableEntry(Volume, Wof, Chunk, &End);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Begin > End || End > DataBytes || End - Begin == 0 || End - Begin > PlainBytes(Wof, Chunk)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *Start = Wof->TableBytes + Begin;
  *Stored = static_cast<UINT32>(End - Begin);
  return EFI_SUCCESS;
}

bool InInput(const NTFS_WOF *Wof, UINT64 Start, UINT32 Stored) {
  return Start >= Wof->InputFirst && Start - Wof->InputFirst <= Wof->InputCount &&
         Stored <= Wof->InputCount - (Start - Wof->InputFirst);
}

// The stored bytes of Chunk, [Start, Start + Stored) of the stream, from
// the input window, which is read there when it does not hold them: from
// Start to the window's size when the read goes on from the chunk before,
// else only the chunk's bytes.
EFI_STATUS StoredBytes(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Chunk, UINT64 Start, UINT32 Stored,
                       const UINT8 **Bytes) {
  if (!InInput(Wof, Start, Stored)) {
    UINT32 Length = Stored;
    if (Chunk == Wof->LastChunk + 1) {
      Length = static_cast<UINT32>(Smaller<UINT64>(NTFS_WOF_INPUT_WINDOW, Wof->Compressed.Size - Start));
    }
    Wof->InputCount = 0;
    EFI_STATUS Status = NtfsReadStream(Volume, &Wof->Compressed, Start, Length, Wof->Input);
    if (EFI_ERROR(Status)) {
      return Corrupted(Status);
    }
    Wof->InputFirst = Start;
    Wof->InputCount = Length;
  }
  *Bytes = Wof->Input + (Start - Wof->InputFirst);
  return EFI_SUCCESS;
}

// Places Chunk's plain bytes in Target (room for them). A failure may
// leave anything there.
EFI_STATUS DecodeChunk(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Chunk, UINT8 *Target) {
  UINT64 Start = 0;
  UINT32 Stored = 0;
  EFI_STATUS Status = ChunkExtent(Volume, Wof, Chunk, &Start, &Stored);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Plain = PlainBytes(Wof, Chunk);
  if (Stored == Plain && !InInput(Wof, Start, Stored)) {
    // Stored plainly: straight to its place.
    Status = NtfsReadStream(Volume, &Wof->Compressed, Start, Stored, Target);
    if (EFI_ERROR(Status)) {
      return Corrupted(Status);
    }
  } else {
    const UINT8 *Bytes = nullptr;
    Status = StoredBytes(Volume, Wof, Chunk, Start, Stored, &Bytes);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Stored == Plain) {
      NtfsCopyMem(Target, Bytes, Plain);
    } else {
      UINT32 Produced = 0;
      if (Wof->Algorithm == NTFS_WOF_LZX) {
        Status = NtfsLzxDecompress(Wof->Lzx, Bytes, Stored, Target, Plain, &Produced);
      } else {
        Status = NtfsXpressHuffmanDecompress(Wof->Xpress, Bytes, Stored, Target, Plain, &Produced);
      }
      if (EFI_ERROR(Status) || Produced != Plain) {
        return EFI_VOLUME_CORRUPTED;
      }
    }
  }
  Wof->LastChunk = Chunk;
  return EFI_SUCCESS;
}

// Makes Chunk the kept chunk. A failure leaves no chunk kept.
EFI_STATUS FillChunk(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Chunk) {
  if (Wof->KeptChunk == Chunk) {
    return EFI_SUCCESS;
  }
  Wof->KeptChunk = NTFS_WOF_NO_CHUNK;
  EFI_STATUS Status = DecodeChunk(Volume, Wof, Chunk, Wof->Chunk);
  if (!EFI_ERROR(Status)) {
    Wof->KeptChunk = Chunk;
  }
  return Status;
}

// Checks the reparse data and takes the algorithm's chunk size.
EFI_STATUS TakeReparseData(NtfsBytes ReparseData, NTFS_WOF *Wof) {
  if (!ReparseData.Has(0, NTFS_WOF_INFO_END) || ReparseData.U32(NTFS_WOF_VERSION) != NTFS_WOF_CURRENT_VERSION ||
      ReparseData.U32(NTFS_WOF_PROVIDER) != NTFS_WOF_PROVIDER_FILE ||
      ReparseData.U32(NTFS_WOF_FILE_VERSION) != NTFS_WOF_FILE_CURRENT_VERSION) {
    return EFI_ACCESS_DENIED;
  }
  Wof->Algorithm = ReparseData.U32(NTFS_WOF_ALGORITHM);
  Wof->ChunkShift = ChunkShiftOf(Wof->Algorithm);
  return Wof->ChunkShift == 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

EFI_STATUS AllocateBuffers(NTFS_VOLUME *Volume, NTFS_WOF *Wof) {
  UINT32 ChunkSize = 1u << Wof->ChunkShift;
  UINT32 ContextSize = Wof->Algorithm == NTFS_WOF_LZX ? sizeof(NTFS_LZX_CONTEXT) : sizeof(NTFS_XPRESS_CONTEXT);
  EFI_STATUS Status = NtfsAllocate(Volume, ChunkSize, reinterpret_cast<VOID **>(&Wof->Chunk), FALSE);
  if (!EFI_ERROR(Status)) {
    Status = NtfsAllocate(Volume, NTFS_WOF_INPUT_WINDOW, reinterpret_cast<VOID **>(&Wof->Input), FALSE);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsAllocate(Volume, ContextSize, reinterpret_cast<VOID **>(&Wof->Xpress), FALSE);
  }
  if (!EFI_ERROR(Status)) {
    Status = NtfsAllocate(Volume, NTFS_WOF_TABLE_WINDOW * sizeof(UINT64), reinterpret_cast<VOID **>(&Wof->Window),
                          FALSE);
  }
  return Status;
}

// Opens the stream and checks that it holds the table the size needs.
EFI_STATUS OpenCompressed(NTFS_ATTRIBUTES *Attributes, NTFS_WOF *Wof) {
  NTFS_LOOKUP Opened = NtfsOpenStream(Attributes, NTFS_ATTR_DATA, NTFS_WOF_STREAM, NTFS_CLASS_DIRECT, &Wof->Compressed);
  if (Opened.What != NtfsFoundIt) {
    return NtfsRequiredStatus(Opened);
  }
  if ((Wof->Compressed.Flags & (NTFS_ATTR_FLAG_COMPRESSED | NTFS_ATTR_FLAG_ENCRYPTED)) != 0) {
    return EFI_ACCESS_DENIED;
  }
  Wof->ChunkCount = (Wof->FileSize >> Wof->ChunkShift) + ((Wof->FileSize & ((1ull << Wof->ChunkShift) - 1)) != 0);
  Wof->EntryBytes = Wof->FileSize >= NTFS_WOF_WIDE_TABLE_SIZE ? sizeof(UINT64) : sizeof(UINT32);
  Wof->TableBytes = Wof->ChunkCount == 0 ? 0 : (Wof->ChunkCount - 1) * Wof->EntryBytes;
  return Wof->TableBytes > Wof->Compressed.Size ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
}

EFI_STATUS ReadWof(NTFS_VOLUME *Volume, NTFS_WOF *Wof, UINT64 Offset, UINT32 Length, UINT8 *Buffer, UINT32 *Done) {
  *Done = 0;
  if (Offset > Wof->FileSize || Length > Wof->FileSize - Offset) {
    return EFI_END_OF_FILE;
  }
  const UINT64 Mask = (1ull << Wof->ChunkShift) - 1;
  while (Length > 0) {
    UINT64 Chunk = Offset >> Wof->ChunkShift;
    UINT32 InChunk = static_cast<UINT32>(Offset & Mask);
    UINT32 Piece = Smaller(Length, PlainBytes(Wof, Chunk) - InChunk);
    if (InChunk == 0 && Piece == PlainBytes(Wof, Chunk) && Wof->KeptChunk != Chunk) {
      EFI_STATUS Status = DecodeChunk(Volume, Wof, Chunk, Buffer);
      if (EFI_ERROR(Status)) {
        NtfsZeroMem(Buffer, Piece);
        return Status;
      }
    } else {
      EFI_STATUS Status = FillChunk(Volume, Wof, Chunk);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      NtfsCopyMem(Buffer, Wof->Chunk + InChunk, Piece);
    }
    Buffer += Piece;
    Offset += Piece;
    Length -= Piece;
    *Done += Piece;
  }
  return EFI_SUCCESS;
}

VOID CloseWof(NTFS_VOLUME *Volume, NTFS_WOF *Wof) {
  NtfsCloseStream(Volume, &Wof->Compressed);
  VOID *Owned[] = {Wof->Chunk, Wof->Input, Wof->Xpress, Wof->Window};
  for (VOID *Buffer : Owned) {
    if (Buffer != nullptr) {
      NtfsFree(Volume, Buffer);
    }
  }
  NtfsFree(Volume, Wof);
}

// The reader is the head of its record.
NTFS_WOF *WofOf(NTFS_REPARSE_READER *Reader) { return reinterpret_cast<NTFS_WOF *>(Reader); }

EFI_STATUS ReadThrough(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                       UINT32 *Done) {
  return ReadWof(Volume, WofOf(Reader), Offset, Length, Buffer, Done);
}

VOID CloseThrough(NTFS_VOLUME *Volume, NTFS_REPARSE_READER *Reader) { CloseWof(Volume, WofOf(Reader)); }

const NTFS_READER_OPS NtfsWofOps = {ReadThrough, CloseThrough};

}  // namespace

EFI_STATUS NtfsOpenWof(NTFS_ATTRIBUTES *Attributes, NtfsBytes ReparseData, UINT64 FileSize,
                       NTFS_REPARSE_READER **Opened) {
  NTFS_VOLUME *Volume = Attributes->Volume;
  NTFS_WOF *Reader = nullptr;
  EFI_STATUS Status = NtfsAllocate(Volume, sizeof(NTFS_WOF), reinterpret_cast<VOID **>(&Reader), TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Reader->Reader.Ops = &NtfsWofOps;
  Reader->FileSize = FileSize;
  Reader->KeptChunk = NTFS_WOF_NO_CHUNK;
  Reader->LastChunk = NTFS_WOF_NO_CHUNK;
  Status = TakeReparseData(ReparseData, Reader);
  if (!EFI_ERROR(Status)) {
    Status = OpenCompressed(Attributes, Reader);
  }
  if (!EFI_ERROR(Status)) {
    Status = AllocateBuffers(Volume, Reader);
  }
  if (EFI_ERROR(Status)) {
    CloseWof(Volume, Reader);
    return Status;
  }
  *Opened = &Reader->Reader;
  return EFI_SUCCESS;
}
