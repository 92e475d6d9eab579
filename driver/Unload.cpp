// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS EFIAPI NtfsUnload(EFI_HANDLE) { return EFI_UNSUPPORTED; }
