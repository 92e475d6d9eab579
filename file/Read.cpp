// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *, VOID *, UINTN *) { return EFI_UNSUPPORTED; }
