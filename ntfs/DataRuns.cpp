// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsDecodeRun(const UINT8 **, const UINT8 *, UINT64 *, UINT64 *, BOOLEAN) { return EFI_END_OF_FILE; }
