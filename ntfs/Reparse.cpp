// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reparse points ($REPARSE_POINT, type 0xC0: a 32-bit tag, the length of
// the data, the data). A file whose reparse point keeps its data elsewhere
// (a compressed overlay, a deduplication store, a cloud placeholder) has an
// unnamed $DATA that is a hole of the file's size: read through the file
// it would give zeros where the owner sees real bytes. Such a file is not
// listed (its index key carries the reparse and sparse bits) and Open
// refuses it (its record shows the reparse point and the hole). A reparse
// point on a file with real data leaves it readable as it is.
//
// Tags the driver learns to interpret are decided here, in this one rule.

#include "NtfsDriver.h"

BOOLEAN NtfsKeyDataElsewhere(UINT32 FileAttributes) {
  constexpr UINT32 ReparseOverHole = NTFS_FILE_ATTR_REPARSE | NTFS_FILE_ATTR_SPARSE;
  return (FileAttributes & ReparseOverHole) == ReparseOverHole;
}

// Attributes: the file's attributes; Data: its open unnamed $DATA stream.
// Returns EFI_SUCCESS when the file can be read as it is, EFI_ACCESS_DENIED
// when a reparse point keeps its data elsewhere, or the enumerator's status
// for a broken chain.
EFI_STATUS NtfsCheckReparsePoint(NTFS_ATTRIBUTES *Attributes, const NTFS_STREAM *Data) {
  NtfsBytes ReparsePoint;
  EFI_STATUS Status = NtfsFindFileAttribute(Attributes, NTFS_ATTR_REPARSE_POINT, nullptr, &ReparsePoint);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return NtfsStreamIsAllHole(Data) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}
