// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The INDX blocks of a directory's $INDEX_ALLOCATION and the $BITMAP that
// says which of them are in use. NTFS frees an index block by clearing its
// bit and leaves the old contents in place, so a block is only used while
// its bit is set. Each call reads the directory's record afresh into the
// volume's record buffer and keeps nothing across calls.

#include "DirectoryInternal.h"

// The name of a directory's filename index and of its bitmap and allocation.
static constexpr CHAR16 NtfsFileNameIndex[] = u"$I30";
static constexpr UINT8 NtfsFileNameIndexUnits = 4;
static constexpr UINT32 NtfsBitsPerByte = 8;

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

BOOLEAN NtfsIndexBlockSizeValid(const NTFS_VOLUME *Volume, UINT32 BlockSize) {
  return BlockSize >= NTFS_MIN_INDEX_BLOCK && (BlockSize & (BlockSize - 1)) == 0 &&
         BlockSize <= Volume->RecordBufferSize;
}

// Directory: a classified directory. Reads its record into the record
// buffer; *Blocks receives the number of whole blocks its allocation holds
// (0 without one or with an unusable block size). Returns EFI_SUCCESS or
// the record read's status.
static EFI_STATUS NtfsReadAllocation(NTFS_NODE *Directory, const UINT8 **Record, UINT64 *Blocks) {
  NTFS_VOLUME *Volume = Directory->Volume;
  *Blocks = 0;
  EFI_STATUS Status = NtfsReadMftRecord(Volume, Directory->Entry.FileReference, Volume->RecordBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Record = Volume->RecordBuffer;
  const UINT8 *Allocation = nullptr;
  NTFS_DATA_SIZES Sizes;
  if (NtfsIndexBlockSizeValid(Volume, Directory->IndexBlockSize) &&
      !EFI_ERROR(NtfsFindAttribute(*Record, Volume->RecordSize, NTFS_ATTR_INDEX_ALLOCATION, &Allocation)) &&
      !EFI_ERROR(NtfsAttributeSizes(Allocation, &Sizes))) {
    *Blocks = Sizes.RealSize / Directory->IndexBlockSize;
  }
  return EFI_SUCCESS;
}

// As NtfsReadAllocation, for block Index: EFI_END_OF_FILE when the
// allocation does not hold it.
static EFI_STATUS NtfsReadBlockRecord(NTFS_NODE *Directory, UINT64 Index, const UINT8 **Record) {
  UINT64 Blocks = 0;
  EFI_STATUS Status = NtfsReadAllocation(Directory, Record, &Blocks);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Index < Blocks ? EFI_SUCCESS : EFI_END_OF_FILE;
}

UINT64 NtfsIndexBlockCount(NTFS_NODE *Directory) {
  const UINT8 *Record = nullptr;
  UINT64 Blocks = 0;
  NtfsReadAllocation(Directory, &Record, &Blocks);
  return Blocks;
}

// A resident bitmap is read from the record; a non-resident one through
// its runs, one byte.
EFI_STATUS NtfsIndexBlockInUse(NTFS_NODE *Directory, UINT64 Index, BOOLEAN *InUse) {
  NTFS_VOLUME *Volume = Directory->Volume;
  *InUse = FALSE;
  const UINT8 *Record = nullptr;
  EFI_STATUS Status = NtfsReadBlockRecord(Directory, Index, &Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *Attribute = nullptr;
  if (EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_BITMAP, &Attribute)) ||
      !NtfsIsFileNameIndex(Attribute)) {
    *InUse = TRUE;
    return EFI_SUCCESS;
  }

  UINT64 ByteIndex = Index / NtfsBitsPerByte;
  UINT8 Mask = static_cast<UINT8>(1u << (Index % NtfsBitsPerByte));
  NtfsBytes Value;
  if (!EFI_ERROR(NtfsResidentValue(Attribute, &Value))) {
    if (ByteIndex >= Value.Length) {
      return EFI_END_OF_FILE;
    }
    *InUse = (Value.U8(ByteIndex) & Mask) != 0;
    return EFI_SUCCESS;
  }
  NtfsBytes Runs;
  NTFS_DATA_SIZES Sizes;
  if (EFI_ERROR(NtfsAttributeRuns(Attribute, &Runs)) || EFI_ERROR(NtfsAttributeSizes(Attribute, &Sizes))) {
    *InUse = TRUE;  // a bitmap that cannot be located is treated as absent
    return EFI_SUCCESS;
  }
  if (ByteIndex >= Sizes.RealSize) {
    return EFI_END_OF_FILE;
  }
  NTFS_STREAM_MAP Map;
  NtfsStartStreamMap(&Map, Runs.Data, Runs.Length);
  UINT8 Byte = 0;
  Status = NtfsReadStream(Volume, &Map, ByteIndex, 1, &Byte, NTFS_CLASS_INDEX);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *InUse = (Byte & Mask) != 0;
  return EFI_SUCCESS;
}

EFI_STATUS NtfsReadIndexBlock(NTFS_NODE *Directory, UINT64 Index, UINT8 *Buffer) {
  NTFS_VOLUME *Volume = Directory->Volume;
  const UINT8 *Record = nullptr;
  EFI_STATUS Status = NtfsReadBlockRecord(Directory, Index, &Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 BlockSize = Directory->IndexBlockSize;
  NTFS_STREAM_MAP Map;
  NtfsStartStreamMap(&Map, Directory->Runs, NTFS_NODE_RUNS_BYTES);
  Status = NtfsReadStream(Volume, &Map, Index * BlockSize, BlockSize, Buffer, NTFS_CLASS_INDEX);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NtfsBytes(Buffer, BlockSize).U32(0) != NTFS_SIGNATURE_INDX || EFI_ERROR(NtfsApplyFixups(Buffer, BlockSize))) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}
