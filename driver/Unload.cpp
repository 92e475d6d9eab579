// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Unloading the driver image.

#include "Driver.h"

// ImageHandle: the driver's image. Disconnects the driver from every handle
// (the firmware calls Stop for each controller it started; failures are
// ignored) and uninstalls the binding and component names. Returns
// EFI_ACCESS_DENIED, with nothing done, while a caller still holds a file
// handle of any volume (cut off ones included): its table points into this
// image, which the firmware frees once Unload succeeds. Else the status of
// LocateHandleBuffer when it fails (nothing done), or that of the
// uninstallation.
EFI_STATUS EFIAPI NtfsUnload(EFI_HANDLE ImageHandle) {
  if (gNtfsHandleRecords != 0) {
    return EFI_ACCESS_DENIED;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gNtfsBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gNtfsBootServices->DisconnectController(Handles[Index], ImageHandle, nullptr);
  }
  if (Handles != nullptr) {
    gNtfsBootServices->FreePool(Handles);
  }
  return gNtfsBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gNtfsDriverBinding, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
      &gNtfsComponentName2, static_cast<VOID *>(nullptr));
}
