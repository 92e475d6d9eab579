// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
