// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Attributes of a FILE record. They follow the record header from the
// offset at byte 0x14, in ascending order of type code, each starting with
// its type (4 bytes) and its whole length (4 bytes), until the end marker
// 0xFFFFFFFF. Resident attributes carry their value inside (length at 0x10,
// offset at 0x14); non-resident ones carry data runs (offset at 0x20) and
// the sizes of their data (allocated 0x28, real 0x30, initialized 0x38).

#include "NtfsDriver.h"

namespace {

constexpr UINT32 NTFS_FIRST_ATTRIBUTE_FIELD = 0x14;
constexpr UINT32 NTFS_ATTR_TYPE_FIELD = 0x00;
constexpr UINT32 NTFS_ATTR_LENGTH_FIELD = 0x04;
constexpr UINT32 NTFS_ATTR_NON_RESIDENT_FIELD = 0x08;
constexpr UINT32 NTFS_ATTR_HEADER_MIN = 0x10;
constexpr UINT32 NTFS_ATTR_VALUE_LENGTH_FIELD = 0x10;
constexpr UINT32 NTFS_ATTR_VALUE_OFFSET_FIELD = 0x14;
constexpr UINT32 NTFS_ATTR_RUNS_OFFSET_FIELD = 0x20;
constexpr UINT32 NTFS_ATTR_ALLOCATED_FIELD = 0x28;
constexpr UINT32 NTFS_ATTR_REAL_FIELD = 0x30;
constexpr UINT32 NTFS_ATTR_INITIALIZED_FIELD = 0x38;
constexpr UINT32 NTFS_ATTR_SIZES_END = 0x40;

bool NtfsIsNonResident(NtfsBytes Attribute) { return Attribute.U8(NTFS_ATTR_NON_RESIDENT_FIELD) != 0; }

}  // namespace

// Record: a fixed-up FILE record of RecordSize bytes; Type: the low byte of
// the wanted type code. Attribute receives the first attribute of that
// type in record order; it lies wholly inside the record.
// Returns EFI_SUCCESS, or EFI_NOT_FOUND when the walk reaches a larger
// type, the end marker, an attribute of length 0, or an attribute whose
// header or length leaves the record.
EFI_STATUS NtfsFindAttribute(const UINT8 *Record, UINT32 RecordSize, UINT8 Type, const UINT8 **Attribute) {
  NtfsBytes Bytes(Record, RecordSize);
  if (!Bytes.Has(NTFS_FIRST_ATTRIBUTE_FIELD, sizeof(UINT16))) {
    return EFI_NOT_FOUND;
  }
  UINT64 Offset = Bytes.U16(NTFS_FIRST_ATTRIBUTE_FIELD);
  for (;;) {
    if (!Bytes.Has(Offset, NTFS_ATTR_HEADER_MIN)) {
      return EFI_NOT_FOUND;
    }
    UINT8 Found = static_cast<UINT8>(Bytes.U32(Offset + NTFS_ATTR_TYPE_FIELD));
    UINT32 Length = Bytes.U32(Offset + NTFS_ATTR_LENGTH_FIELD);
    if (Found == NTFS_ATTR_END || Length < NTFS_ATTR_HEADER_MIN || !Bytes.Has(Offset, Length)) {
      return EFI_NOT_FOUND;
    }
    if (Found == Type) {
      *Attribute = Record + Offset;
      return EFI_SUCCESS;
    }
    if (Found > Type) {
      return EFI_NOT_FOUND;
    }
    Offset += Length;
  }
}

// Attribute: an attribute found by NtfsFindAttribute. Returns the view of
// its whole length.
NtfsBytes NtfsAttributeBytes(const UINT8 *Attribute) {
  return NtfsBytes(Attribute, NtfsBytes(Attribute, NTFS_ATTR_HEADER_MIN).U32(NTFS_ATTR_LENGTH_FIELD));
}

// Attribute: an attribute found by NtfsFindAttribute; Value receives its
// resident value. Returns EFI_SUCCESS, or EFI_NOT_FOUND when it is
// non-resident or its value does not lie inside the attribute.
EFI_STATUS NtfsResidentValue(const UINT8 *Attribute, NtfsBytes *Value) {
  NtfsBytes Bytes = NtfsAttributeBytes(Attribute);
  if (NtfsIsNonResident(Bytes) || !Bytes.Has(NTFS_ATTR_VALUE_LENGTH_FIELD, sizeof(UINT32) + sizeof(UINT16))) {
    return EFI_NOT_FOUND;
  }
  UINT32 Length = Bytes.U32(NTFS_ATTR_VALUE_LENGTH_FIELD);
  UINT32 Offset = Bytes.U16(NTFS_ATTR_VALUE_OFFSET_FIELD);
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
  if (!NtfsIsNonResident(Bytes) || !Bytes.Has(NTFS_ATTR_RUNS_OFFSET_FIELD, sizeof(UINT16))) {
    return EFI_NOT_FOUND;
  }
  UINT32 Offset = Bytes.U16(NTFS_ATTR_RUNS_OFFSET_FIELD);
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
  if (!NtfsIsNonResident(Bytes)) {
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
  Sizes->AllocatedSize = Bytes.U64(NTFS_ATTR_ALLOCATED_FIELD);
  Sizes->RealSize = Bytes.U64(NTFS_ATTR_REAL_FIELD);
  Sizes->InitializedSize = Bytes.U64(NTFS_ATTR_INITIALIZED_FIELD);
  return EFI_SUCCESS;
}
