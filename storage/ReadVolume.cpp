// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsReadVolume(NTFS_VOLUME *, VOID *, UINT64, UINT32, UINT32, UINT32) { return EFI_UNSUPPORTED; }
