// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// UnloadDriver.efi: a UEFI Shell application that finds the loaded driver
// reporting the name "Korrin NTFS Driver" through EFI_COMPONENT_NAME2_PROTOCOL
// and unloads its image. The Shell's own `unload` wants the image's handle
// number, which a startup script cannot learn.
//
// Prints one line per outcome and returns EFI_SUCCESS only when the image was
// found and UnloadImage succeeded.

#include "../efi-common/AppText.h"

namespace {

constexpr const CHAR16 *kDriverName = u"Korrin NTFS Driver";
constexpr const CHAR8 *kLanguage = "en-US";

EFI_SYSTEM_TABLE *gSystemTable;

void Print(const CHAR16 *Text) { gSystemTable->ConOut->OutputString(gSystemTable->ConOut, Text); }

// Prints Status as 0x followed by sixteen hex digits.
void PrintStatus(EFI_STATUS Status) {
  CHAR16 Text[kAppHexDigits + 1];
  AppHexText(Status, Text);
  Print(u"0x");
  Print(Text);
}

// Returns in *Image the image handle of the driver whose component name is
// kDriverName: the binding's ImageHandle when the handle carrying the name
// also carries a driver binding, else that handle itself.
// EFI_NOT_FOUND when no loaded driver reports the name.
EFI_STATUS FindDriverImage(EFI_HANDLE Self, EFI_HANDLE *Image) {
  EFI_BOOT_SERVICES *Bs = gSystemTable->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, nullptr, &Count,
                                             &Handles);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count && EFI_ERROR(Status); I++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(Bs->OpenProtocol(Handles[I], &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Interface, Self, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
    CHAR16 *Name = nullptr;
    if (EFI_ERROR(Names->GetDriverName(Names, kLanguage, &Name)) || Name == nullptr ||
        !AppSameText(Name, kDriverName)) {
      continue;
    }
    *Image = Handles[I];
    VOID *Binding = nullptr;
    if (!EFI_ERROR(Bs->OpenProtocol(Handles[I], &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Binding, Self, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      *Image = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Binding)->ImageHandle;
    }
    Status = EFI_SUCCESS;
  }
  Bs->FreePool(Handles);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI UnloadDriverMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  EFI_HANDLE Image = nullptr;
  if (EFI_ERROR(FindDriverImage(ImageHandle, &Image))) {
    Print(u"UnloadDriver: no loaded driver is named ");
    Print(kDriverName);
    Print(u"\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = SystemTable->BootServices->UnloadImage(Image);
  if (EFI_ERROR(Status)) {
    Print(u"UnloadDriver: UnloadImage failed with status ");
    PrintStatus(Status);
    Print(u"\r\n");
    return Status;
  }
  Print(u"UnloadDriver: unloaded ");
  Print(kDriverName);
  Print(u"\r\n");
  return EFI_SUCCESS;
}
