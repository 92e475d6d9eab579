// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// UnloadDriver.efi: a UEFI Shell application that finds the loaded driver
// reporting the name "Korrin NTFS Driver" through EFI_COMPONENT_NAME2_PROTOCOL
// and unloads its image. The Shell's own `unload` wants the image's handle
// number, which a startup script cannot learn.
//
// With the argument -hold it first opens the root of one of the driver's
// volumes, asks for the unload while holding that handle (the driver must
// refuse), reads through the handle again and closes it, then unloads.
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

// Whether the command line the Shell passed in the loaded image's options
// holds Word.
bool HasArgument(EFI_HANDLE Self, const CHAR16 *Word) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gSystemTable->BootServices->OpenProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface, Self,
                                                         nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return false;
  }
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  const CHAR16 *Options = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Units = Options != nullptr ? Loaded->LoadOptionsSize / sizeof(CHAR16) : 0;
  for (UINTN Start = 0; Start < Units; Start++) {
    UINTN I = 0;
    while (Word[I] != 0 && Start + I < Units && Options[Start + I] == Word[I]) {
      I++;
    }
    if (Word[I] == 0) {
      return true;
    }
  }
  return false;
}

// Opens the root of a volume the driver serves (the volumes that answer its
// GetControllerName) into *Root.
EFI_STATUS OpenDriverVolume(EFI_HANDLE Self, EFI_HANDLE Image, EFI_FILE_PROTOCOL **Root) {
  EFI_BOOT_SERVICES *Bs = gSystemTable->BootServices;
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->OpenProtocol(Image, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Interface, Self, nullptr,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                       &Handles))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count && EFI_ERROR(Status); I++) {
    CHAR16 *Name = nullptr;
    VOID *Fs = nullptr;
    if (EFI_ERROR(Names->GetControllerName(Names, Handles[I], nullptr, kLanguage, &Name)) ||
        EFI_ERROR(Bs->OpenProtocol(Handles[I], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs, Self, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs);
    Status = Volume->OpenVolume(Volume, Root);
  }
  Bs->FreePool(Handles);
  return Status;
}

// The unload asked for while a handle of the driver is held, which it
// refuses; the handle still works after and is closed. Returns EFI_SUCCESS
// when it went so.
EFI_STATUS UnloadWhileHolding(EFI_HANDLE Self, EFI_HANDLE Image) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(OpenDriverVolume(Self, Image, &Root))) {
    Print(u"UnloadDriver: no volume of the driver to hold\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = gSystemTable->BootServices->UnloadImage(Image);
  Print(u"UnloadDriver: with a handle held, UnloadImage answered ");
  PrintStatus(Status);
  Print(u"\r\n");
  alignas(8) UINT8 Info[512];
  UINTN Size = sizeof(Info);
  EFI_STATUS Read = Root->Read(Root, &Size, Info);
  Print(u"UnloadDriver: the held handle then read with ");
  PrintStatus(Read);
  Print(u"\r\n");
  Root->Close(Root);
  return Status == EFI_ACCESS_DENIED && Read == EFI_SUCCESS ? EFI_SUCCESS : EFI_ABORTED;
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
  if (HasArgument(ImageHandle, u"-hold") && EFI_ERROR(UnloadWhileHolding(ImageHandle, Image))) {
    return EFI_ABORTED;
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
