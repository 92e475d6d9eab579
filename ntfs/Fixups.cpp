// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsApplyFixups(UINT8 *, UINT32) { return EFI_NOT_FOUND; }
