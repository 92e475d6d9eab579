// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
