// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The operations that would change the volume. The driver is read-only, so
// they refuse without looking at their arguments.

#include "File.h"

// Write: nothing is written. Returns EFI_WRITE_PROTECTED.
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_WRITE_PROTECTED; }

// SetInfo: nothing is changed. Returns EFI_WRITE_PROTECTED.
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, VOID *) {
  return EFI_WRITE_PROTECTED;
}

// Flush: there is nothing to write back. Returns EFI_ACCESS_DENIED.
EFI_STATUS EFIAPI NtfsFlush(EFI_FILE_PROTOCOL *) { return EFI_ACCESS_DENIED; }
