// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reading a directory's index streams: the INDX blocks of $INDEX_ALLOCATION
// and, when it is not resident, the $BITMAP that says which of them are in
// use. NTFS frees an index block by clearing its bit and leaves the old
// contents in place, so a block is only walked when its bit is set.

#include "DirectoryInternal.h"

// The name of a directory's filename index and of its bitmap and allocation.
static constexpr CHAR16 NtfsFileNameIndex[] = u"$I30";
static constexpr UINT8 NtfsFileNameIndexUnits = 4;
static constexpr UINT32 NtfsBitsPerByte = 8;
static constexpr UINT64 NtfsNoByteLoaded = ~0ull;

// Map: the map to set up; Runs: a run list of RunsBytes bytes.
VOID NtfsStartStreamMap(NTFS_STREAM_MAP *Map, const UINT8 *Runs, UINT32 RunsBytes) {
  Map->Cursor = Runs;
  Map->End = Runs + RunsBytes;
  Map->Lcn = 0;
  Map->RunVcn = 0;
  Map->RunEnd = 0;
}

// Moves Map to the run that holds stream cluster Vcn. Returns EFI_SUCCESS,
// or EFI_END_OF_FILE when the runs end first.
static EFI_STATUS NtfsMapCluster(NTFS_STREAM_MAP *Map, UINT64 Vcn) {
  while (Vcn >= Map->RunEnd) {
    UINT64 Length = 0;
    EFI_STATUS Status = NtfsDecodeRun(&Map->Cursor, Map->End, &Length, &Map->Lcn, TRUE);
    if (EFI_ERROR(Status)) {
      return EFI_END_OF_FILE;
    }
    Map->RunVcn = Map->RunEnd;
    // A run that would reach past the last cluster number ends there.
    Map->RunEnd = Length > ~0ull - Map->RunVcn ? ~0ull : Map->RunVcn + Length;
  }
  return EFI_SUCCESS;
}

// Volume: the volume; Map: where the stream lies; Offset, Length: the byte
// range of the stream; Buffer: receives it; Class: the read class. Each
// piece that lies in one run is one volume read. A cluster past the 64-bit
// sector range gets EFI_INVALID_PARAMETER, as the volume read answers for
// any address past the byte range.
EFI_STATUS NtfsReadStream(NTFS_VOLUME *Volume, NTFS_STREAM_MAP *Map, UINT64 Offset, UINT32 Length, UINT8 *Buffer,
                          UINT32 Class) {
  const UINT32 ClusterSize = Volume->ClusterSize;
  while (Length > 0) {
    UINT64 Vcn = Offset / ClusterSize;
    UINT32 InCluster = static_cast<UINT32>(Offset % ClusterSize);
    EFI_STATUS Status = NtfsMapCluster(Map, Vcn);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 ClustersLeft = Map->RunEnd - Vcn;
    UINT32 Piece = Length;
    if (ClustersLeft <= Length / ClusterSize + 1) {
      UINT64 RunBytes = ClustersLeft * ClusterSize - InCluster;
      Piece = RunBytes < Length ? static_cast<UINT32>(RunBytes) : Length;
    }
    // A cluster whose first sector lies past 2^64 is on no disk; multiplied
    // out, its sector number would wrap around to a real one.
    UINT64 Lcn = Map->Lcn + (Vcn - Map->RunVcn);
    UINT32 SectorsPerCluster = NtfsSectorsPerCluster(Volume);
    if (Lcn > ~0ull / SectorsPerCluster) {
      return EFI_INVALID_PARAMETER;
    }
    UINT64 Sector = Lcn * SectorsPerCluster;
    Status = NtfsReadVolume(Volume, Buffer, Sector, InCluster, Piece, Class);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Buffer += Piece;
    Offset += Piece;
    Length -= Piece;
  }
  return EFI_SUCCESS;
}

// Attribute: an attribute found in a fixed-up record. TRUE when it is named
// $I30, the filename index every directory's index attributes carry.
static BOOLEAN NtfsIsFileNameIndex(const UINT8 *Attribute) {
  NtfsBytes Bytes = NtfsAttributeBytes(Attribute);
  if (Bytes.U8(NTFS_ATTR_NAME_LENGTH) != NtfsFileNameIndexUnits) {
    return FALSE;
  }
  UINT32 NameOffset = Bytes.U16(NTFS_ATTR_NAME_OFFSET);
  if (!Bytes.Has(NameOffset, NtfsFileNameIndexUnits * sizeof(CHAR16))) {
    return FALSE;
  }
  for (UINT32 I = 0; I < NtfsFileNameIndexUnits; I++) {
    if (Bytes.U16(NameOffset + I * sizeof(CHAR16)) != NtfsFileNameIndex[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Volume: the directory's volume; Record: its fixed-up record; Bitmap:
// filled. A bitmap that is not the $I30 one, or whose data cannot be
// located, is treated as absent.
EFI_STATUS NtfsLoadIndexBitmap(NTFS_VOLUME *Volume, const UINT8 *Record, NTFS_INDEX_BITMAP *Bitmap) {
  NtfsZeroMem(Bitmap, sizeof(*Bitmap));
  Bitmap->LoadedIndex = NtfsNoByteLoaded;
  const UINT8 *Attribute = nullptr;
  if (EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_BITMAP, &Attribute)) ||
      !NtfsIsFileNameIndex(Attribute)) {
    return EFI_SUCCESS;
  }

  NtfsBytes Value;
  if (!EFI_ERROR(NtfsResidentValue(Attribute, &Value))) {
    if (Value.Length > 0) {
      EFI_STATUS Status = NtfsAllocate(Volume, Value.Length, reinterpret_cast<VOID **>(&Bitmap->Bytes), FALSE);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      NtfsCopyMem(Bitmap->Bytes, Value.Data, Value.Length);
    }
    Bitmap->Length = Value.Length;
    Bitmap->Present = TRUE;
    return EFI_SUCCESS;
  }

  NtfsBytes Runs;
  NTFS_DATA_SIZES Sizes;
  if (EFI_ERROR(NtfsAttributeRuns(Attribute, &Runs)) || EFI_ERROR(NtfsAttributeSizes(Attribute, &Sizes))) {
    return EFI_SUCCESS;
  }
  UINT32 Kept = Runs.Length < NTFS_NODE_RUNS_BYTES ? Runs.Length : NTFS_NODE_RUNS_BYTES;
  NtfsCopyMem(Bitmap->Runs, Runs.Data, Kept);
  NtfsStartStreamMap(&Bitmap->Map, Bitmap->Runs, NTFS_NODE_RUNS_BYTES);
  Bitmap->Length = Sizes.RealSize;
  Bitmap->Present = TRUE;
  return EFI_SUCCESS;
}

// Volume: the volume; Bitmap: from NtfsLoadIndexBitmap; Index: the block
// number, ascending from call to call; InUse: the answer. Returns
// EFI_SUCCESS, EFI_END_OF_FILE when Index lies past the bitmap (its length,
// or the runs of a non-resident one), so no later block is in use either,
// or the status of a failed read.
EFI_STATUS NtfsIndexBlockInUse(NTFS_VOLUME *Volume, NTFS_INDEX_BITMAP *Bitmap, UINT64 Index, BOOLEAN *InUse) {
  *InUse = TRUE;
  if (!Bitmap->Present) {
    return EFI_SUCCESS;
  }
  UINT64 ByteIndex = Index / NtfsBitsPerByte;
  UINT8 Mask = static_cast<UINT8>(1u << (Index % NtfsBitsPerByte));
  *InUse = FALSE;
  if (ByteIndex >= Bitmap->Length) {
    return EFI_END_OF_FILE;
  }
  if (Bitmap->Bytes != nullptr) {
    *InUse = (Bitmap->Bytes[ByteIndex] & Mask) != 0;
    return EFI_SUCCESS;
  }
  if (ByteIndex != Bitmap->LoadedIndex) {
    UINT8 Byte = 0;
    EFI_STATUS Status = NtfsReadStream(Volume, &Bitmap->Map, ByteIndex, 1, &Byte, NTFS_CLASS_INDEX);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Bitmap->LoadedIndex = ByteIndex;
    Bitmap->Loaded = Byte;
  }
  *InUse = (Bitmap->Loaded & Mask) != 0;
  return EFI_SUCCESS;
}

// Gives back the resident copy, if one was taken.
VOID NtfsFreeIndexBitmap(NTFS_VOLUME *Volume, NTFS_INDEX_BITMAP *Bitmap) {
  if (Bitmap->Bytes != nullptr) {
    NtfsFree(Volume, Bitmap->Bytes);
    Bitmap->Bytes = nullptr;
  }
}
