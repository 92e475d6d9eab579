// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsResolvePath(NTFS_FILE_HANDLE *, CHAR16 **, NTFS_FILE_HANDLE **, UINT64) { return EFI_NOT_FOUND; }
BOOLEAN NtfsNamesMatch(const CHAR16 *, const CHAR16 *) { return FALSE; }
