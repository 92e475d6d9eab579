// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsReadMftRecord(NTFS_VOLUME *, UINT64, UINT8 *) { return EFI_NOT_FOUND; }
