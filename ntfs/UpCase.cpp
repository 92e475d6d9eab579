// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The volume's own case folding. NTFS keeps in $UpCase (MFT record 10) the
// upper-case form of every UTF-16 unit, as the system that formatted the
// volume folded them, and orders every directory index by names folded
// with it; names are matched with the same table, so a lookup agrees with
// the order on disk. A volume whose table cannot be used (missing, not
// whole, or damaged so that it would fold path syntax) folds ASCII letters
// only.

#include "OnDisk.h"
#include "Ntfs.h"

namespace {

CHAR16 FoldAscii(CHAR16 Unit) { return Unit >= u'a' && Unit <= u'z' ? Unit - (u'a' - u'A') : Unit; }

// Reads the unnamed $DATA of record 10 into Table (NTFS_UPCASE_BYTES).
// Returns found; damaged when the record, its data or their extent map are
// not there or contradict themselves, or the data are not a table of
// exactly that size, stored plainly; or a device read's or an allocation's
// status.
NTFS_LOOKUP ReadUpCaseData(NTFS_VOLUME *Volume, UINT8 *Table) {
  static constexpr UINT16 StoredOtherwise = NTFS_ATTR_FLAG_COMPRESSED | NTFS_ATTR_FLAG_ENCRYPTED;
  NTFS_ATTRIBUTES Attributes;
  NTFS_STREAM Data;
  NtfsZeroMem(&Data, sizeof(Data));
  NTFS_LOOKUP Result = NtfsLookupOf(NtfsOpenAttributes(Volume, NTFS_UPCASE_RECORD, &Attributes));
  if (Result.What == NtfsFoundIt) {
    Result = NtfsOpenStream(&Attributes, NTFS_ATTR_DATA, nullptr, NTFS_CLASS_DIRECT, &Data);
  }
  if (Result.What == NtfsFoundIt && (Data.Size != NTFS_UPCASE_BYTES || Data.ValidSize < NTFS_UPCASE_BYTES ||
                                     (Data.Flags & StoredOtherwise) != 0)) {
    Result = NtfsLookupResult(NtfsDamaged);
  }
  if (Result.What == NtfsFoundIt) {
    Result = NtfsLookupOf(NtfsReadStream(Volume, &Data, 0, NTFS_UPCASE_BYTES, Table));
  }
  NtfsCloseStream(Volume, &Data);
  NtfsCloseAttributes(&Attributes);
  return Result;
}

// Units: the table as read from $UpCase. Whether it can stand for the
// volume's folding. Path syntax lives in ASCII: a table that folds another
// unit onto '.', '\\', '/' or 0 would make names look like "." or "..",
// like separators or cut short, and one that changes any ASCII unit but
// a-z (onto A-Z) would fold digits and punctuation together. Such a table
// is damaged (zeroed clusters give the all-zero table) and is set aside.
BOOLEAN UpCaseTableSound(const UINT16 *Units) {
  static constexpr UINT32 AsciiUnits = 0x80;
  for (UINT32 Unit = 0; Unit < AsciiUnits; Unit++) {
    if (Units[Unit] != FoldAscii(static_cast<CHAR16>(Unit))) {
      return FALSE;
    }
  }
  // The other 65,408 units in one pass without a branch, which compiles to
  // wide compares: this runs at every mount's first name comparison.
  UINT16 Guarded = 0;
  for (UINT32 Unit = AsciiUnits; Unit < NTFS_UPCASE_UNITS; Unit++) {
    UINT16 Folded = Units[Unit];
    Guarded |= static_cast<UINT16>((Folded == u'.') | (Folded == u'\\') | (Folded == u'/') | (Folded == 0));
  }
  return Guarded == 0;
}

}  // namespace

EFI_STATUS NtfsLoadUpCase(NTFS_VOLUME *Volume) {
  if (Volume->UpCase != nullptr || Volume->UpCaseUnusable) {
    return EFI_SUCCESS;
  }
  VOID *Table = nullptr;
  if (EFI_ERROR(NtfsAllocate(Volume, NTFS_UPCASE_BYTES, &Table, FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  NTFS_LOOKUP Read = ReadUpCaseData(Volume, static_cast<UINT8 *>(Table));
  if (Read.What != NtfsFoundIt) {
    NtfsFree(Volume, Table);
    // A failed device read or allocation is not remembered, so the next
    // comparison tries again; a table that is not there or not whole stays
    // unusable for this mount.
    if (Read.What == NtfsDeviceStatus) {
      return Read.Status;
    }
    Volume->UpCaseUnusable = 1;
    return EFI_SUCCESS;
  }
  // The table's units are little-endian on disk, as on every UEFI
  // platform: lookups index it as read.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UEFI platforms are little-endian");
  if (!UpCaseTableSound(static_cast<const UINT16 *>(Table))) {
    NtfsFree(Volume, Table);
    Volume->UpCaseUnusable = 1;
    return EFI_SUCCESS;
  }
  Volume->UpCase = static_cast<UINT16 *>(Table);
  return EFI_SUCCESS;
}

VOID NtfsFreeUpCase(NTFS_VOLUME *Volume) {
  if (Volume->UpCase != nullptr) {
    NtfsFree(Volume, Volume->UpCase);
    Volume->UpCase = nullptr;
  }
  Volume->UpCaseUnusable = 0;
}

CHAR16 NtfsUpCaseUnit(const NTFS_VOLUME *Volume, CHAR16 Unit) {
  return Volume->UpCase != nullptr ? static_cast<CHAR16>(Volume->UpCase[Unit]) : FoldAscii(Unit);
}

INT32 NtfsCompareNames(const NTFS_VOLUME *Volume, const CHAR16 *A, UINT32 ALength, const CHAR16 *B,
                       UINT32 BLength) {
  UINT32 Common = ALength < BLength ? ALength : BLength;
  for (UINT32 I = 0; I < Common; I++) {
    // Equal units fold alike; most units of names met in a lookup are.
    if (A[I] == B[I]) {
      continue;
    }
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
    if (*A != *B && NtfsUpCaseUnit(Volume, *A) != NtfsUpCaseUnit(Volume, *B)) {
      return FALSE;
    }
  }
  return *A == *B;
}

UINT32 NtfsNameHash(const NTFS_VOLUME *Volume, const CHAR16 *Name) {
  // FNV-1a over the folded units.
  constexpr UINT32 Basis = 2166136261u;
  constexpr UINT32 Prime = 16777619u;
  UINT32 Hash = Basis;
  for (; *Name != 0; Name++) {
    Hash = (Hash ^ NtfsUpCaseUnit(Volume, *Name)) * Prime;
  }
  return Hash;
}
