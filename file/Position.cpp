// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsGetPosition(EFI_FILE_PROTOCOL *, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NtfsSetPosition(EFI_FILE_PROTOCOL *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS NtfsSeek(NTFS_FILE_HANDLE *, UINT64) { return EFI_UNSUPPORTED; }
