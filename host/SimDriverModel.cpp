// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver model: loading a driver image (a loaded-image handle and a call
// of its entry point), ConnectController and DisconnectController driving the
// Supported, Start and Stop of the bindings in the handle database, and
// unloading through the handler the image registered.

#include <algorithm>

#include "SimInternal.h"

namespace sim {

namespace {

constexpr UINT32 kLoadedImageRevision = 0x1000;

struct Binding {
  EFI_HANDLE Handle;
  EFI_DRIVER_BINDING_PROTOCOL *Protocol;
  UINT64 Sequence;
};

// Every installed binding, in installation order.
std::vector<Binding> Bindings(Firmware::Impl &S) {
  std::vector<Binding> Out;
  for (const auto &Record : S.Handles) {
    if (!Record->Alive) {
      continue;
    }
    for (const auto &Entry : Record->Protocols) {
      if (EfiGuidEqual(Entry.Guid, EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
        Out.push_back({Record.get(), static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Entry.Interface), Entry.Sequence});
      }
    }
  }
  std::sort(Out.begin(), Out.end(), [](const Binding &A, const Binding &B) { return A.Sequence < B.Sequence; });
  return Out;
}

// When DriverImages (a NULL-terminated list) is given, only bindings that
// belong to one of those images, or sit on one of those handles, take part.
bool Selected(const Binding &B, const EFI_HANDLE *DriverImages) {
  if (DriverImages == nullptr) {
    return true;
  }
  for (const EFI_HANDLE *Image = DriverImages; *Image != nullptr; Image++) {
    if (B.Handle == *Image || B.Protocol->ImageHandle == *Image) {
      return true;
    }
  }
  return false;
}

// The agents that hold any protocol of Controller BY_DRIVER, in the order of
// the interfaces they hold.
std::vector<EFI_HANDLE> DriverAgents(Firmware::Impl &S, EFI_HANDLE Controller) {
  std::vector<EFI_HANDLE> Agents;
  HandleRecord *Record = S.Find(Controller);
  for (const auto &Entry : Record->Protocols) {
    for (const auto &Open : Entry.Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          std::find(Agents.begin(), Agents.end(), Open.Agent) == Agents.end()) {
        Agents.push_back(Open.Agent);
      }
    }
  }
  return Agents;
}

ImageRecord *LastImage(Firmware::Impl &S) { return S.Images.empty() ? nullptr : S.Images.back().get(); }

}  // namespace

EFI_STATUS EFIAPI SimConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *,
                                       BOOLEAN) {
  Firmware::Impl &S = State();
  if (S.Find(Controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool Started = false;
  for (const Binding &B : Bindings(S)) {
    // A Start earlier in the loop may have removed the controller.
    if (S.Find(Controller) == nullptr) {
      break;
    }
    if (!Selected(B, DriverImages) || EFI_ERROR(B.Protocol->Supported(B.Protocol, Controller, nullptr))) {
      continue;
    }
    if (!EFI_ERROR(B.Protocol->Start(B.Protocol, Controller, nullptr))) {
      Started = true;
    }
  }
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SimDisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE) {
  Firmware::Impl &S = State();
  if (S.Find(Controller) == nullptr || (DriverImage != nullptr && S.Find(DriverImage) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Images[] = {DriverImage, nullptr};
  std::vector<Binding> All = Bindings(S);
  for (EFI_HANDLE Agent : DriverAgents(S, Controller)) {
    for (const Binding &B : All) {
      if (B.Handle != Agent || !Selected(B, DriverImage == nullptr ? nullptr : Images)) {
        continue;
      }
      EFI_STATUS Status = B.Protocol->Stop(B.Protocol, Controller, 0, nullptr);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  return EFI_SUCCESS;
}

void InstallDriverModelServices(EFI_BOOT_SERVICES &Table) {
  Table.ConnectController = SimConnectController;
  Table.DisconnectController = SimDisconnectController;
}

EFI_STATUS Firmware::LoadDriver(EFI_IMAGE_ENTRY_POINT Entry) {
  Impl &S = *State_;
  S.Images.push_back(std::make_unique<ImageRecord>());
  ImageRecord &Image = *S.Images.back();
  Image.LoadedImage.Revision = kLoadedImageRevision;
  Image.LoadedImage.SystemTable = &S.SystemTable;
  Image.LoadedImage.ImageCodeType = EfiBootServicesCode;
  Image.LoadedImage.ImageDataType = EfiBootServicesData;
  EFI_STATUS Status = InstallOne(&Image.Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image.LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Image.Loaded = true;
  return Entry(Image.Handle, &S.SystemTable);
}

EFI_HANDLE Firmware::DriverImage() const {
  ImageRecord *Image = LastImage(*State_);
  return Image == nullptr ? nullptr : Image->Handle;
}

bool Firmware::DriverLoaded() const {
  ImageRecord *Image = LastImage(*State_);
  return Image != nullptr && Image->Loaded;
}

EFI_STATUS Firmware::UnloadDriver() {
  ImageRecord *Image = LastImage(*State_);
  if (Image == nullptr || !Image->Loaded || Image->LoadedImage.Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Image->LoadedImage.Unload(Image->Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UninstallOne(Image->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image->LoadedImage);
  Image->Loaded = false;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Connect(EFI_HANDLE Controller) {
  return State_->BootServices.ConnectController(Controller, nullptr, nullptr, FALSE);
}

EFI_STATUS Firmware::Disconnect(EFI_HANDLE Controller) {
  return State_->BootServices.DisconnectController(Controller, nullptr, nullptr);
}

}  // namespace sim
