// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The volume's own case folding. NTFS keeps in $UpCase (MFT record 10) the
// upper-case form of every UTF-16 unit, as the system that formatted the
// volume folded them, and orders every directory index by names folded
// with it; names are matched with the same table, so a lookup agrees with
// the order on disk. A volume whose table cannot be used folds ASCII
// letters only.

#include "NtfsDriver.h"

static CHAR16 NtfsFoldAscii(CHAR16 Unit) { return Unit >= u'a' && Unit <= u'z' ? Unit - (u'a' - u'A') : Unit; }

// Reads the unnamed $DATA of record 10 into Table (NTFS_UPCASE_BYTES).
// Returns EFI_SUCCESS, EFI_NOT_FOUND when the record or its data is not a
// table of exactly that size, or a device read's status.
static EFI_STATUS NtfsReadUpCaseData(NTFS_VOLUME *Volume, UINT8 *Table) {
  const UINT8 *Record = Volume->RecordBuffer;
  const UINT8 *Data = nullptr;
  NtfsBytes Runs;
  NTFS_DATA_SIZES Sizes;
  EFI_STATUS Status = NtfsReadMftRecord(Volume, NTFS_UPCASE_RECORD, Volume->RecordBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(NtfsFindAttribute(Record, Volume->RecordSize, NTFS_ATTR_DATA, &Data)) ||
      EFI_ERROR(NtfsAttributeRuns(Data, &Runs)) || EFI_ERROR(NtfsAttributeSizes(Data, &Sizes)) ||
      Sizes.RealSize != NTFS_UPCASE_BYTES || Sizes.InitializedSize < NTFS_UPCASE_BYTES) {
    return EFI_NOT_FOUND;
  }
  NTFS_STREAM_MAP Map;
  NtfsStartStreamMap(&Map, Runs.Data, Runs.Length);
  Status = NtfsReadStream(Volume, &Map, 0, NTFS_UPCASE_BYTES, Table, NTFS_CLASS_DIRECT);
  return Status == EFI_END_OF_FILE || Status == EFI_INVALID_PARAMETER ? EFI_NOT_FOUND : Status;
}

EFI_STATUS NtfsLoadUpCase(NTFS_VOLUME *Volume) {
  if (Volume->UpCase != nullptr || Volume->UpCaseUnusable) {
    return EFI_SUCCESS;
  }
  VOID *Table = nullptr;
  if (EFI_ERROR(gNtfsBootServices->AllocatePool(EfiBootServicesData, NTFS_UPCASE_BYTES, &Table))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = NtfsReadUpCaseData(Volume, static_cast<UINT8 *>(Table));
  if (EFI_ERROR(Status)) {
    gNtfsBootServices->FreePool(Table);
    // A table that is not there or not whole stays unusable for this mount;
    // a failed device read is not remembered.
    if (Status == EFI_NOT_FOUND && !EFI_ERROR(Volume->Status)) {
      Volume->UpCaseUnusable = 1;
      return EFI_SUCCESS;
    }
    return EFI_ERROR(Volume->Status) ? Volume->Status : Status;
  }
  // The table is little-endian on disk; convert it once so lookups index it.
  UINT8 *Bytes = static_cast<UINT8 *>(Table);
  UINT16 *Units = static_cast<UINT16 *>(Table);
  for (UINT32 Unit = 0; Unit < NTFS_UPCASE_UNITS; Unit++) {
    Units[Unit] = static_cast<UINT16>(Bytes[2 * Unit] | (Bytes[2 * Unit + 1] << 8));
  }
  Volume->UpCase = Units;
  return EFI_SUCCESS;
}

VOID NtfsFreeUpCase(NTFS_VOLUME *Volume) {
  if (Volume->UpCase != nullptr) {
    gNtfsBootServices->FreePool(Volume->UpCase);
    Volume->UpCase = nullptr;
  }
  Volume->UpCaseUnusable = 0;
}

CHAR16 NtfsUpCaseUnit(const NTFS_VOLUME *Volume, CHAR16 Unit) {
  return Volume->UpCase != nullptr ? static_cast<CHAR16>(Volume->UpCase[Unit]) : NtfsFoldAscii(Unit);
}

INT32 NtfsCompareNames(const NTFS_VOLUME *Volume, const CHAR16 *A, UINT32 ALength, const CHAR16 *B,
                       UINT32 BLength) {
  UINT32 Common = ALength < BLength ? ALength : BLength;
  for (UINT32 I = 0; I < Common; I++) {
    CHAR16 FoldedA = NtfsUpCaseUnit(Volume, A[I]);
    CHAR16 FoldedB = NtfsUpCaseUnit(Volume, B[I]);
    if (FoldedA != FoldedB) {
      return FoldedA < FoldedB ? -1 : 1;
    }
  }
  return ALength == BLength ? 0 : (ALength < BLength ? -1 : 1);
}

BOOLEAN NtfsNamesMatch(const NTFS_VOLUME *Volume, const CHAR16 *A, const CHAR16 *B) {
  // The terminators are compared unfolded: a table may fold a unit to 0.
  for (; *A != 0 && *B != 0; A++, B++) {
    if (NtfsUpCaseUnit(Volume, *A) != NtfsUpCaseUnit(Volume, *B)) {
      return FALSE;
    }
  }
  return *A == *B;
}
