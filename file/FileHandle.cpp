// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsCreateFileHandle(NTFS_NODE *, NTFS_FILE_HANDLE **, UINT64) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS NtfsCheckHandle(NTFS_FILE_HANDLE *) { return EFI_NOT_FOUND; }
