// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsAllocate(NTFS_VOLUME *, UINT32, VOID **, BOOLEAN) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS NtfsAllocateChunks(NTFS_VOLUME *, UINT32, VOID **, BOOLEAN) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS NtfsFree(NTFS_VOLUME *, VOID *) { return EFI_SUCCESS; }
