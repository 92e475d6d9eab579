// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The one place the storage layer calls the device.

#pragma once

#include "Storage.h"

// Reads Length bytes at volume byte Address into Buffer with the volume's
// MediaId. A medium that is gone or replaced (EFI_NO_MEDIA,
// EFI_MEDIA_CHANGED) is marked in the volume's MediaLost; nothing is freed
// here, so every caller above may go on using what it holds.
// Returns EFI_SUCCESS, EFI_VOLUME_CORRUPTED when the range ends past the
// device's last block (nothing is read), or the device's status.
EFI_STATUS NtfsReadDevice(NTFS_VOLUME *Volume, UINT64 Address, UINT32 Length, VOID *Buffer);
