// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsLoadDirectory(NTFS_NODE *) { return EFI_NOT_FOUND; }
EFI_STATUS NtfsClassifyDirectory(NTFS_NODE *, const UINT8 *) { return EFI_NOT_FOUND; }
