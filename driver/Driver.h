// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the driver layer offers: the image entry point, the driver binding,
// unload and the component names.

#pragma once

#include "../volume/Volume.h"

// The entry point publishes the two protocol tables declared here on the image handle, and the
// firmware then reaches the binding and naming functions through them.
constexpr UINT32 NTFS_DRIVER_VERSION = 0x00010000;

// Not const: the entry point writes both handles, and NtfsGetControllerName passes
// DriverBindingHandle as the agent when it tests whether a volume is ours.
extern EFI_DRIVER_BINDING_PROTOCOL gNtfsDriverBinding;
extern EFI_COMPONENT_NAME2_PROTOCOL gNtfsComponentName2;

extern "C" EFI_STATUS EFIAPI NtfsDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI NtfsDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI NtfsDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Uninstalls the file system before closing disk I/O, so a refused uninstallation leaves the
// controller started.
EFI_STATUS EFIAPI NtfsDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI NtfsUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI NtfsGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI NtfsGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
// "EN-us" matches; "en" fails at index 2, where its terminator meets '-', and "en-US;fr" at index
// 5.
BOOLEAN NtfsMatchLanguage(const CHAR8 *Language);
