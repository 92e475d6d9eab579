// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_SYSTEM_TABLE *gNtfsSystemTable = nullptr;
EFI_BOOT_SERVICES *gNtfsBootServices = nullptr;
EFI_UNICODE_COLLATION_PROTOCOL *gNtfsUnicodeCollation = nullptr;
EFI_DRIVER_BINDING_PROTOCOL gNtfsDriverBinding = {NtfsDriverBindingSupported, NtfsDriverBindingStart,
                                                  NtfsDriverBindingStop, NTFS_DRIVER_VERSION, nullptr, nullptr};

extern "C" EFI_STATUS EFIAPI NtfsDriverEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_UNSUPPORTED; }
