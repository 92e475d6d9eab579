// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_COMPONENT_NAME2_PROTOCOL gNtfsComponentName2 = {NtfsGetDriverName, NtfsGetControllerName, "en-US"};
EFI_STATUS EFIAPI NtfsGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NtfsGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }
BOOLEAN NtfsMatchLanguage(const CHAR8 *) { return FALSE; }
