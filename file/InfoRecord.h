// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the information records and the volume label. Names and
// labels are CHAR16 strings that may lie at any byte address (inside packed
// records or a caller's unaligned buffer), so they are read and written a
// byte at a time or with NtfsCopyMem, never through a CHAR16 pointer.

#pragma once

#include "File.h"

// A $FILE_NAME holds at most 255 units, a label at most the 127 units that
// fit before the terminator in the volume's Label.
constexpr UINTN NTFS_MAX_NAME_UNITS = 255;
constexpr UINTN NTFS_MAX_LABEL_UNITS = NTFS_LABEL_UNITS - 1;

// The size rule every information record follows: *BufferSize becomes the
// Needed size whatever happens, and the record may be written only when the
// caller's buffer held at least that (otherwise EFI_BUFFER_TOO_SMALL and
// nothing is written).
inline EFI_STATUS NtfsClaimBuffer(UINTN *BufferSize, UINTN Needed) {
  UINTN Available = *BufferSize;
  *BufferSize = Needed;
  return Available < Needed ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// Text: a zero-terminated CHAR16 string at any address, or nullptr (empty).
// Returns the units before the terminator, at most MaxUnits.
inline UINTN NtfsStringUnits(const VOID *Text, UINTN MaxUnits) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Text);
  UINTN Units = 0;
  while (Bytes != nullptr && Units < MaxUnits && (Bytes[2 * Units] | Bytes[2 * Units + 1]) != 0) {
    Units++;
  }
  return Units;
}

// Copies Units units of Text to Destination (any alignment) and a zero unit
// after them.
inline void NtfsPutString(UINT8 *Destination, const VOID *Text, UINTN Units) {
  if (Units != 0) {
    NtfsCopyMem(Destination, Text, Units * sizeof(CHAR16));
  }
  NtfsPutLe16(Destination + Units * sizeof(CHAR16), 0);
}
