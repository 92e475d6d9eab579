// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsCacheGetBlock(NTFS_VOLUME *, UINT64, UINT32, UINT32, const UINT8 **, UINT32 *) { return EFI_UNSUPPORTED; }
BOOLEAN NtfsCacheLookup(NTFS_VOLUME *, UINT32, UINT64, UINT32, const UINT8 **, UINT32 *) { return FALSE; }
