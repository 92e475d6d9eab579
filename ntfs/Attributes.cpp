// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_STATUS NtfsFindAttribute(const UINT8 *, UINT32, UINT8, const UINT8 **) { return EFI_NOT_FOUND; }
NtfsBytes NtfsAttributeBytes(const UINT8 *) { return NtfsBytes(); }
EFI_STATUS NtfsResidentValue(const UINT8 *, NtfsBytes *) { return EFI_NOT_FOUND; }
EFI_STATUS NtfsAttributeRuns(const UINT8 *, NtfsBytes *) { return EFI_NOT_FOUND; }
EFI_STATUS NtfsAttributeSizes(const UINT8 *, NTFS_DATA_SIZES *) { return EFI_NOT_FOUND; }
