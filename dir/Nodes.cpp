// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsCreateChildNode(NTFS_DIR_ENTRY *, NTFS_NODE *, NTFS_NODE **) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS NtfsReleaseNode(NTFS_NODE *) { return EFI_ACCESS_DENIED; }
