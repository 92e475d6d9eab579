// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsCreateVolume(EFI_DISK_IO_PROTOCOL *, EFI_BLOCK_IO_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS NtfsCarveCache(NTFS_VOLUME *) { return EFI_UNSUPPORTED; }
