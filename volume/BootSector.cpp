// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsReadBootSector(NTFS_VOLUME *, UINT8) { return EFI_UNSUPPORTED; }
