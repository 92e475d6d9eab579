// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver binding: Supported, Start and Stop. A started controller is
// marked by exactly one thing, this driver holding the controller's disk
// I/O protocol BY_DRIVER; the volume record is found again through the
// simple file system interface installed on it, which the record begins
// with.

#include "Driver.h"
#include "NtfsLock.h"

namespace {

// Closes the disk I/O protocol that Start opened BY_DRIVER on Controller.
VOID CloseDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  gNtfsBootServices->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
}

// Opens the disk I/O protocol of Controller BY_DRIVER, so it fails while
// this or another driver manages the controller.
EFI_STATUS OpenDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          EFI_DISK_IO_PROTOCOL **DiskIo) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &Interface,
                                                      This->DriverBindingHandle, Controller,
                                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
  *DiskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(Interface);
  return Status;
}

EFI_STATUS GetBlockIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                                      This->DriverBindingHandle, Controller,
                                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  return Status;
}

}  // namespace

// This: the driver binding; ControllerHandle: the controller to test;
// RemainingDevicePath: ignored. The boot sector is not read here: Start
// tests it. Returns EFI_SUCCESS when the controller's disk I/O can be
// opened BY_DRIVER and it has block I/O, else EFI_UNSUPPORTED (also for a
// controller this driver has already started).
EFI_STATUS EFIAPI NtfsDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  if (EFI_ERROR(OpenDiskIo(This, ControllerHandle, &DiskIo))) {
    return EFI_UNSUPPORTED;
  }
  CloseDiskIo(This, ControllerHandle);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(GetBlockIo(This, ControllerHandle, &BlockIo))) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// This: the driver binding; ControllerHandle: the controller to bind;
// RemainingDevicePath: ignored. Creates the controller's volume, which reads
// and tests sector 0 and installs the simple file system protocol. Returns
// EFI_SUCCESS with disk I/O left open BY_DRIVER until Stop, or
// EFI_UNSUPPORTED for every failure, with disk I/O closed again.
EFI_STATUS EFIAPI NtfsDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  if (EFI_ERROR(OpenDiskIo(This, ControllerHandle, &DiskIo))) {
    return EFI_UNSUPPORTED;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(GetBlockIo(This, ControllerHandle, &BlockIo)) ||
      EFI_ERROR(NtfsCreateVolume(DiskIo, BlockIo, ControllerHandle))) {
    CloseDiskIo(This, ControllerHandle);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// This: the driver binding; ControllerHandle: a controller this driver
// started; NumberOfChildren: must be 0, the driver makes no children;
// ChildHandleBuffer: ignored. Open files do not hold Stop up: they answer
// EFI_NO_MEDIA, and the volume's last memory goes with the last of them.
// Returns
// EFI_SUCCESS; EFI_UNSUPPORTED without our file system on the controller
// (none, or one whose record is not ours) or with children named; the uninstallation's status (nothing changed); or the
// status of closing disk I/O (the protocol is gone, the record stays).
EFI_STATUS EFIAPI NtfsDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        UINTN NumberOfChildren, EFI_HANDLE *) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(ControllerHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                      &Interface, This->DriverBindingHandle, ControllerHandle,
                                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || NumberOfChildren != 0) {
    return EFI_UNSUPPORTED;
  }
  NTFS_VOLUME *Volume = NtfsVolumeFromFs(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface));
  if (Volume == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Status = gNtfsBootServices->UninstallMultipleProtocolInterfaces(Volume->Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                  Volume, static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gNtfsBootServices->CloseProtocol(ControllerHandle, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                                            ControllerHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsLock Lock;
  NtfsStopVolume(Volume);
  return EFI_SUCCESS;
}
