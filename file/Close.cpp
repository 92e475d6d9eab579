// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsClose(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI NtfsDelete(EFI_FILE_PROTOCOL *) { return EFI_WARN_DELETE_FAILURE; }
