// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsMountVolume(NTFS_VOLUME *, NTFS_NODE **) { return EFI_UNSUPPORTED; }
