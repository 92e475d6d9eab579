// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64) { NtfsZeroMem(Time, sizeof(*Time)); }
