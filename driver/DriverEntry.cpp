// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The image entry point and the driver-wide variables.

#include "Driver.h"

EFI_SYSTEM_TABLE *gNtfsSystemTable = nullptr;
EFI_BOOT_SERVICES *gNtfsBootServices = nullptr;
UINT32 gNtfsHandleRecords = 0;
// Both handles are the image handle, filled in by the entry point.
EFI_DRIVER_BINDING_PROTOCOL gNtfsDriverBinding = {NtfsDriverBindingSupported, NtfsDriverBindingStart,
                                                  NtfsDriverBindingStop, NTFS_DRIVER_VERSION, nullptr, nullptr};

// ImageHandle: the driver's image; SystemTable: the firmware's system table.
// Installs the driver binding and component names on the image handle (a
// failure there is not reported: the image then simply binds to nothing)
// and registers NtfsUnload. Returns EFI_SUCCESS, or the status of opening
// the loaded-image protocol, in which case no unload handler is set.
extern "C" EFI_STATUS EFIAPI NtfsDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gNtfsSystemTable = SystemTable;
  gNtfsBootServices = SystemTable->BootServices;
  gNtfsDriverBinding.ImageHandle = ImageHandle;
  gNtfsDriverBinding.DriverBindingHandle = ImageHandle;

  EFI_HANDLE Handle = ImageHandle;
  gNtfsBootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                       &gNtfsDriverBinding, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                                       &gNtfsComponentName2, static_cast<VOID *>(nullptr));

  VOID *Interface = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface,
                                                      ImageHandle, ImageHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->Unload = NtfsUnload;
  }
  return Status;
}
