// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsFreeDirEntries(NTFS_NODE *) { return EFI_SUCCESS; }
EFI_STATUS NtfsTrimDirectoryCaches(NTFS_VOLUME *, NTFS_NODE *) { return EFI_SUCCESS; }
