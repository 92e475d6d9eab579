// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Attributes of a FILE record. They follow the record header from the
// offset at byte 0x14, in ascending order of type code, each starting with
// its type (4 bytes) and its whole length (4 bytes), until the end marker
// 0xFFFFFFFF. Resident attributes carry their value inside (length at 0x10,
// offset at 0x14); non-resident ones carry data runs (offset at 0x20) and
// the sizes of their data (allocated 0x28, real 0x30, initialized 0x38).

#include "OnDisk.h"
#include "Ntfs.h"

namespace {

bool IsNonResident(NtfsBytes Attribute) { return Attribute.U8(NTFS_ATTR_NON_RESIDENT) != 0; }

}  // namespace

// Record: a fixed-up FILE record of RecordSize bytes; Offset: 0 for the
// first attribute, else the offset the previous call left. Attribute
// receives the attribute there, which lies wholly inside the record.
// Returns TRUE, or FALSE at the end marker, an attribute of a length below
// its header, or one whose header or length leaves the record.
BOOLEAN NtfsNextRecordAttribute(const UINT8 *Record, UINT32 RecordSize, UINT32 *Offset, NtfsBytes *Attribute) {
  NtfsBytes Bytes(Record, RecordSize);
  UINT64 At = *Offset;
  if (At == 0) {
    if (!Bytes.Has(NTFS_RECORD_FIRST_ATTRIBUTE, sizeof(UINT16))) {
      return FALSE;
    }
    At = Bytes.U16(NTFS_RECORD_FIRST_ATTRIBUTE);
  }
  if (At == 0 || !Bytes.Has(At, NTFS_ATTR_HEADER_MIN)) {
    return FALSE;
  }
  UINT32 Type = Bytes.U32(At + NTFS_ATTR_TYPE);
  UINT32 Length = Bytes.U32(At + NTFS_ATTR_LENGTH);
  if (Type == NTFS_ATTR_END || Length < NTFS_ATTR_HEADER_MIN || !Bytes.Has(At, Length)) {
    return FALSE;
  }
  *Attribute = Bytes.Sub(At, Length);
  *Offset = static_cast<UINT32>(At + Length);
  return TRUE;
}

// Bytes: a structure holding a name; Offset, Units: where the name lies
// and its length in UTF-16 units; Name: a terminated name, or nullptr for
// the empty name. TRUE when the units are Name's, unit for unit.
BOOLEAN NtfsNameUnitsEqual(NtfsBytes Bytes, UINT64 Offset, UINT32 Units, const CHAR16 *Name) {
  UINT32 NameUnits = 0;
  while (Name != nullptr && Name[NameUnits] != 0) {
    NameUnits++;
  }
  if (Units != NameUnits || (Units != 0 && !Bytes.Has(Offset, Units * sizeof(CHAR16)))) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Units; I++) {
    if (Bytes.U16(Offset + I * sizeof(CHAR16)) != Name[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Attribute: a whole attribute; Name: as for NtfsNameUnitsEqual.
BOOLEAN NtfsAttributeNamed(NtfsBytes Attribute, const CHAR16 *Name) {
  return NtfsNameUnitsEqual(Attribute, Attribute.U16(NTFS_ATTR_NAME_OFFSET), Attribute.U8(NTFS_ATTR_NAME_LENGTH), Name);
}

// Record: a fixed-up FILE record of RecordSize bytes; Type: the full type
// code. Attribute receives the first attribute of that type (any name) in
// record order; it lies wholly inside the record.
// Returns EFI_SUCCESS, or EFI_NOT_FOUND when the walk reaches a larger
// type or ends as NtfsNextRecordAttribute ends.
EFI_STATUS NtfsFindAttribute(const UINT8 *Record, UINT32 RecordSize, UINT32 Type, const UINT8 **Attribute) {
  UINT32 Offset = 0;
  NtfsBytes Found;
  while (NtfsNextRecordAttribute(Record, RecordSize, &Offset, &Found)) {
    UINT32 FoundType = Found.U32(NTFS_ATTR_TYPE);
    if (FoundType == Type) {
      *Attribute = Found.Data;
      return EFI_SUCCESS;
    }
    if (FoundType > Type) {
      break;
    }
  }
  return EFI_NOT_FOUND;
}

// Attribute: an attribute found by NtfsFindAttribute. Returns the view of
// its whole length.
NtfsBytes NtfsAttributeBytes(const UINT8 *Attribute) {
  return NtfsBytes(Attribute, NtfsBytes(Attribute, NTFS_ATTR_HEADER_MIN).U32(NTFS_ATTR_LENGTH));
}

// Attribute: an attribute found by NtfsFindAttribute; Value receives its
// resident value. Returns EFI_SUCCESS, or EFI_NOT_FOUND when it is
// non-resident or its value does not lie inside the attribute.
EFI_STATUS NtfsResidentValue(const UINT8 *Attribute, NtfsBytes *Value) {
  NtfsBytes Bytes = NtfsAttributeBytes(Attribute);
  if (IsNonResident(Bytes) || !Bytes.Has(NTFS_ATTR_VALUE_LENGTH, sizeof(UINT32) + sizeof(UINT16))) {
    return EFI_NOT_FOUND;
  }
  UINT32 Length = Bytes.U32(NTFS_ATTR_VALUE_LENGTH);
  UINT32 Offset = Bytes.U16(NTFS_ATTR_VALUE_OFFSET);
  if (!Bytes.Has(Offset, Length)) {
    return EFI_NOT_FOUND;
  }
  *Value = Bytes.Sub(Offset, Length);
  return EFI_SUCCESS;
}

// Attribute: an attribute found by NtfsFindAttribute; Runs receives its
// data-run bytes, from the run offset to the attribute's end. Returns
// EFI_SUCCESS, or EFI_NOT_FOUND when it is resident or the run offset does
// not lie inside the attribute.
EFI_STATUS NtfsAttributeRuns(const UINT8 *Attribute, NtfsBytes *Runs) {
  NtfsBytes Bytes = NtfsAttributeBytes(Attribute);
  if (!IsNonResident(Bytes) || !Bytes.Has(NTFS_ATTR_RUNS_OFFSET, sizeof(UINT16))) {
    return EFI_NOT_FOUND;
  }
  UINT32 Offset = Bytes.U16(NTFS_ATTR_RUNS_OFFSET);
  if (Offset >= Bytes.Length) {
    return EFI_NOT_FOUND;
  }
  *Runs = Bytes.From(Offset);
  return EFI_SUCCESS;
}

// Attribute: a $DATA attribute found by NtfsFindAttribute. Sizes receives
// the value length three times for resident data, or the header's
// allocated, real and initialized sizes for non-resident data.
// Returns EFI_SUCCESS, or EFI_NOT_FOUND when the fields do not lie inside
// the attribute.
EFI_STATUS NtfsAttributeSizes(const UINT8 *Attribute, NTFS_DATA_SIZES *Sizes) {
  NtfsBytes Bytes = NtfsAttributeBytes(Attribute);
  if (!IsNonResident(Bytes)) {
    NtfsBytes Value;
    EFI_STATUS Status = NtfsResidentValue(Attribute, &Value);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Sizes->AllocatedSize = Value.Length;
    Sizes->RealSize = Value.Length;
    Sizes->InitializedSize = Value.Length;
    return EFI_SUCCESS;
  }
  if (!Bytes.Has(0, NTFS_ATTR_SIZES_END)) {
    return EFI_NOT_FOUND;
  }
  Sizes->AllocatedSize = Bytes.U64(NTFS_ATTR_ALLOCATED_SIZE);
  Sizes->RealSize = Bytes.U64(NTFS_ATTR_REAL_SIZE);
  Sizes->InitializedSize = Bytes.U64(NTFS_ATTR_INITIALIZED_SIZE);
  return EFI_SUCCESS;
}
