// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The names the driver reports through EFI_COMPONENT_NAME2_PROTOCOL, in one
// language only.

#include "Driver.h"

namespace {

const CHAR8 NtfsLanguage[] = "en-US";
CHAR16 NtfsDriverName[] = u"Korrin NTFS Driver";
CHAR16 NtfsDefaultControllerName[] = u"NTFS File System";

CHAR8 UpperAscii(CHAR8 Unit) { return Unit >= 'a' && Unit <= 'z' ? static_cast<CHAR8>(Unit - 'a' + 'A') : Unit; }

bool IsAsciiLetter(CHAR8 Unit) {
  CHAR8 Upper = UpperAscii(Unit);
  return Upper >= 'A' && Upper <= 'Z';
}

}  // namespace

EFI_COMPONENT_NAME2_PROTOCOL gNtfsComponentName2 = {NtfsGetDriverName, NtfsGetControllerName, NtfsLanguage};

// Language: an ASCII language code (RFC 4646), or NULL. Returns whether it
// names en-US: letters match regardless of case, every other character must
// be identical, and both codes must end together, so a list of several
// codes never matches.
BOOLEAN NtfsMatchLanguage(const CHAR8 *Language) {
  if (Language == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0;; Index++) {
    CHAR8 Given = Language[Index];
    CHAR8 Wanted = NtfsLanguage[Index];
    bool Same = Given == Wanted ||
                (IsAsciiLetter(Given) && IsAsciiLetter(Wanted) && UpperAscii(Given) == UpperAscii(Wanted));
    if (!Same) {
      return FALSE;
    }
    if (Wanted == 0) {
      return TRUE;
    }
  }
}

// This: our component-name table; Language: the code asked for; DriverName:
// receives the driver's name, owned by the driver. Returns EFI_SUCCESS,
// EFI_INVALID_PARAMETER for a NULL argument, or EFI_UNSUPPORTED for a
// language other than en-US.
EFI_STATUS EFIAPI NtfsGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!NtfsMatchLanguage(Language)) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = NtfsDriverName;
  return EFI_SUCCESS;
}

namespace {

// Whether Interface, the simple file system protocol on Controller, is one
// of this driver's volumes. Matching OpenVolume alone could be fooled by any
// record that happens to hold our function's address; only a controller
// this driver has started has its disk I/O held BY_DRIVER by our binding,
// which a BY_DRIVER open then reports as EFI_ALREADY_STARTED.
bool IsOurVolume(EFI_HANDLE Controller, const EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Interface) {
  if (Interface->OpenVolume != NtfsOpenVolume) {
    return false;
  }
  EFI_HANDLE Agent = gNtfsDriverBinding.DriverBindingHandle;
  VOID *DiskIo = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo, Agent,
                                                      Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_SUCCESS) {
    gNtfsBootServices->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, Agent, Controller);
  }
  return Status == EFI_ALREADY_STARTED;
}

}  // namespace

// This: our component-name table; ControllerHandle: the controller named;
// ChildHandle: must be NULL, the driver makes no children; Language: the
// code asked for; ControllerName: receives the volume's name (its size once
// mounted, else the default text), owned by the driver. Returns
// EFI_SUCCESS, EFI_INVALID_PARAMETER for a NULL Language or ControllerName,
// or EFI_UNSUPPORTED for a child handle, a controller without one of our
// volumes, or a language other than en-US.
EFI_STATUS EFIAPI NtfsGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName) {
  if (Language == nullptr || ControllerName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ChildHandle != nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status = gNtfsBootServices->OpenProtocol(ControllerHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                      &Interface, gNtfsDriverBinding.DriverBindingHandle,
                                                      ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Interface == nullptr ||
      !IsOurVolume(ControllerHandle, static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface))) {
    return EFI_UNSUPPORTED;
  }
  if (!NtfsMatchLanguage(Language)) {
    return EFI_UNSUPPORTED;
  }
  NTFS_VOLUME *Volume = NtfsVolumeFromFs(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface));
  if (Volume == nullptr) {
    return EFI_UNSUPPORTED;
  }
  CHAR16 *Name = Volume->ControllerName;
  *ControllerName = Name != nullptr ? Name : NtfsDefaultControllerName;
  return EFI_SUCCESS;
}
