// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Data runs (mapping pairs). Each element is a header byte whose low
// nibble L and high nibble O give the sizes of the two fields after it: L
// bytes of unsigned cluster count, then O bytes of signed cluster-number
// delta from the previous run (none for a sparse run). A zero header ends
// the list. Fields wider than 8 bytes count only their first 8 bytes.

#include "Ntfs.h"

namespace {

constexpr UINT8 NTFS_RUN_FIELD_MASK = 0x0F;
constexpr UINT32 NTFS_RUN_OFFSET_SHIFT = 4;
constexpr UINT32 NTFS_RUN_WIDE_FIELD = 8;
constexpr UINT8 NTFS_RUN_SIGN_BIT = 0x80;

// The first min(Size, 8) bytes at Field as a little-endian number.
UINT64 RunField(const UINT8 *Field, UINT32 Size) {
  UINT32 Used = Size < NTFS_RUN_WIDE_FIELD ? Size : NTFS_RUN_WIDE_FIELD;
  return NtfsBytes(Field, Used).Le(0, Used);
}

}  // namespace

// Cursor: in/out, the header byte of the element to decode; End: the first
// byte past the buffer holding the list; Length: out, the run's cluster
// count; Lcn: in/out running cluster number, moved by the run's delta;
// Advance: TRUE moves Cursor to the next element; Hole: optional, whether
// the run has no offset field (a sparse run).
// Returns TRUE for a decoded element, FALSE at the end of the list: a zero
// header or an element cut by End (nothing is changed then).
BOOLEAN NtfsDecodeRun(const UINT8 **Cursor, const UINT8 *End, UINT64 *Length, UINT64 *Lcn, BOOLEAN Advance,
                      BOOLEAN *Hole) {
  const UINT8 *Header = *Cursor;
  if (Header == nullptr || Header >= End || *Header == 0) {
    return FALSE;
  }
  UINT32 LengthSize = *Header & NTFS_RUN_FIELD_MASK;
  UINT32 OffsetSize = *Header >> NTFS_RUN_OFFSET_SHIFT;
  UINT64 Element = 1 + LengthSize + OffsetSize;
  if (Element > static_cast<UINT64>(End - Header)) {
    return FALSE;
  }

  UINT64 Delta = RunField(Header + 1 + LengthSize, OffsetSize);
  if (OffsetSize > 0 && OffsetSize < NTFS_RUN_WIDE_FIELD && (Header[LengthSize + OffsetSize] & NTFS_RUN_SIGN_BIT) != 0) {
    Delta |= ~0ull << (OffsetSize * 8);  // negative: fill the bytes above the field with ones
  }
  *Length = RunField(Header + 1, LengthSize);
  *Lcn += Delta;
  if (Hole != nullptr) {
    *Hole = OffsetSize == 0;
  }
  if (Advance) {
    *Cursor = Header + Element;
  }
  return TRUE;
}
