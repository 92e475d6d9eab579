// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **) { return EFI_UNSUPPORTED; }
CHAR16 *NtfsUintToString(UINT64, CHAR16 *Text) { return Text; }
