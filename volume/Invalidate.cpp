// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsInvalidateVolume(NTFS_VOLUME *, EFI_STATUS) { return EFI_SUCCESS; }
