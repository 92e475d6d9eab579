// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A driver test with one synthetic volume on a simulated disk: mount it,
// open the root and paths, and reach the driver's records behind the
// protocol pointers.

#pragma once

#include <string>
#include <vector>

#include "DriverTest.h"
#include "NtfsFixture.h"

class VolumeTest : public DriverTest {
protected:
  // Puts Image on a new disk and connects the driver; the volume is created
  // (its boot sector read) but not mounted.
  NTFS_VOLUME *Attach(std::vector<UINT8> Image, const sim::DiskOptions &Options = {}) {
    ntfsfix::MountedVolume Mounted;
    EFI_STATUS Status = ntfsfix::MountImage(Fw, std::move(Image), &Mounted, Options);
    EXPECT_EQ(Status, EFI_SUCCESS);
    Disk = Mounted.Disk;
    Fs = Mounted.Fs;
    Volume = Fs != nullptr ? NtfsVolumeFromFs(Fs) : nullptr;
    return Volume;
  }

  // OpenVolume on the attached volume; nullptr (with a failure) when it fails.
  EFI_FILE_PROTOCOL *OpenRoot() {
    EFI_FILE_PROTOCOL *Root = nullptr;
    EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
    EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    return Root;
  }

  EFI_FILE_PROTOCOL *OpenPath(EFI_FILE_PROTOCOL *From, const std::u16string &Path) {
    std::u16string Name = Path;
    EFI_FILE_PROTOCOL *Opened = nullptr;
    EFI_STATUS Status = From->Open(From, &Opened, reinterpret_cast<CHAR16 *>(&Name[0]), EFI_FILE_MODE_READ, 0);
    EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    return Opened;
  }

  // Reads up to Size bytes from the handle's position.
  std::vector<UINT8> ReadBytes(EFI_FILE_PROTOCOL *File, UINTN Size, EFI_STATUS *Status = nullptr) {
    std::vector<UINT8> Bytes(Size);
    UINTN Got = Size;
    EFI_STATUS Result = File->Read(File, &Got, Bytes.data());
    if (Status != nullptr) {
      *Status = Result;
    } else {
      EXPECT_EQ(Result, EFI_SUCCESS) << sim::StatusName(Result);
    }
    Bytes.resize(Got <= Size ? Got : Size);
    return Bytes;
  }

  // The controller name GetControllerName reports for the disk.
  std::string ControllerName() {
    CHAR16 *Name = nullptr;
    EFI_STATUS Status =
        gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Disk->Handle(), nullptr, "en-US", &Name);
    EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
    return Name != nullptr ? sim::ToUtf8(Name) : std::string();
  }

  static NTFS_FILE_HANDLE *HandleOf(EFI_FILE_PROTOCOL *File) { return NtfsHandleFromFile(File); }

  // Contents whose every byte tells its offset apart from its neighbours'.
  static std::vector<UINT8> Pattern(size_t Size, UINT8 Seed = 0) {
    std::vector<UINT8> Bytes(Size);
    for (size_t I = 0; I < Size; I++) {
      Bytes[I] = static_cast<UINT8>(I * 7 + I / 251 + Seed);
    }
    return Bytes;
  }

  sim::Disk *Disk = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  NTFS_VOLUME *Volume = nullptr;
};
