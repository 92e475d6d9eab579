// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI NtfsFlush(EFI_FILE_PROTOCOL *) { return EFI_ACCESS_DENIED; }
