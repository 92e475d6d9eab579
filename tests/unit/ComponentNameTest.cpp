// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <string>
#include <vector>

#include "BootSectorImages.h"
#include "DriverTest.h"

namespace {

// Queries the driver's component name protocol for the driver's own name and for the names of
// controllers. Accepted queries need a matching language, no child handle and a controller this
// driver has bound, so most tests connect a memory disk first and then vary one argument. The
// fixture turns each answer into a std::string and counts the driver's hold on disk I/O, which a
// query must leave as it was.
class ComponentNameTest : public DriverTest {
protected:
  void SetUp() override { ASSERT_EQ(LoadDriver(), EFI_SUCCESS); }

  // Text starts null, so a refusal that sets no name gives an empty string. The text is copied,
  // not freed, and a test can still compare it after the volume has dropped its own.
  EFI_STATUS ControllerName(EFI_HANDLE Controller, std::string *Name, const CHAR8 *Language = "en-US",
                            EFI_HANDLE Child = nullptr) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Status =
        gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Controller, Child, Language, &Text);
    *Name = Text == nullptr ? "" : sim::ToUtf8(Text);
    return Status;
  }
  // Counts only opens made BY_DRIVER by this driver's image: 1 while it is bound to the disk, 0
  // when it is not.
  UINTN DiskIoHeld(sim::Disk *Disk) {
    return Fw.OpenCount(Disk->Handle(), EFI_DISK_IO_PROTOCOL_GUID, Fw.DriverImage(), EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
};

TEST_F(ComponentNameTest, OnlyEnUsMatchesInAnyLetterCase) {
  struct Code {
    const char *Language;
    bool Matches;
  };
  // The whole string must match, so a prefix, a longer tag and a list are refused. "\xC5" is 'E'
  // (0x45) and "\xAD" is '-' (0x2D) with the top bit set, which catches a comparison that drops
  // that bit. A hex escape runs on through any hex digits after it; here 'n' and 'U' end it.
  const Code Cases[] = {
      {"en-US", true},        {"EN-US", true},   {"en-us", true},    {"eN-uS", true},
      {"en", false},          {"eng", false},    {"fr-FR", false},   {"en-GB", false},
      {"en_US", false},       {"en-US-x", false}, {"en-U", false},   {"", false},
      {"en-US;fr-FR", false}, {"en-U5", false},  {"\xC5n-US", false}, {"en\xADUS", false},
  };
  for (const Code &C : Cases) {
    SCOPED_TRACE(C.Language);
    EXPECT_EQ(NtfsMatchLanguage(C.Language), C.Matches ? TRUE : FALSE);
    // Set to null on each pass, so the check after a refusal shows that the output was not
    // written.
    CHAR16 *Name = nullptr;
    EFI_STATUS Status = gNtfsComponentName2.GetDriverName(&gNtfsComponentName2, C.Language, &Name);
    if (C.Matches) {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(sim::ToUtf8(Name), "Korrin NTFS Driver");
    } else {
      EXPECT_EQ(Status, EFI_UNSUPPORTED);
      EXPECT_EQ(Name, nullptr);
    }
  }
  EXPECT_EQ(NtfsMatchLanguage(nullptr), FALSE);
  EXPECT_EQ(std::string(gNtfsComponentName2.SupportedLanguages), "en-US");
}

TEST_F(ComponentNameTest, NullArgumentsAreInvalid) {
  sim::Disk *Disk = Fw.AddMemoryDisk(bootsector::Ntfs());
  // With the controller bound, the null argument is the only reason left for a refusal.
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  CHAR16 *Name = nullptr;
  EXPECT_EQ(gNtfsComponentName2.GetDriverName(&gNtfsComponentName2, nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNtfsComponentName2.GetDriverName(&gNtfsComponentName2, "en-US", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Disk->Handle(), nullptr, nullptr, &Name),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Disk->Handle(), nullptr, "en-US", nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Name, nullptr);
}

TEST_F(ComponentNameTest, BoundControllerReportsItsVolumesName) {
  sim::Disk *Disk = Fw.AddMemoryDisk(bootsector::Ntfs());
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  std::string Name;
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name), EFI_SUCCESS);
  EXPECT_EQ(Name, "NTFS File System");
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name, "EN-us"), EFI_SUCCESS);
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name, "fr-FR"), EFI_UNSUPPORTED);
  // Still 1 after accepted and refused queries alike: asking for the name neither adds an open nor
  // gives up the binding's own.
  EXPECT_EQ(DiskIoHeld(Disk), 1u);

  // The name a mount builds is reported while it exists; invalidation drops
  // it and the default text comes back.
  auto *Volume = static_cast<NTFS_VOLUME *>(Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  const std::u16string Built = u"NTFS File System [31MB]";
  VOID *Text = nullptr;
  // The text comes from pool because the volume takes it over below and the test never frees it.
  // The 23 characters and the terminator need 24 * 2 = 48 bytes.
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, (Built.size() + 1) * sizeof(CHAR16), &Text), EFI_SUCCESS);
  std::copy(Built.c_str(), Built.c_str() + Built.size() + 1, static_cast<CHAR16 *>(Text));
  Volume->ControllerName = static_cast<CHAR16 *>(Text);
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name), EFI_SUCCESS);
  EXPECT_EQ(Name, "NTFS File System [31MB]");
  // Only the volume's state is dropped, not the binding, so the next query still succeeds.
  NtfsInvalidateVolume(Volume, EFI_MEDIA_CHANGED);
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name), EFI_SUCCESS);
  EXPECT_EQ(Name, "NTFS File System");
}

TEST_F(ComponentNameTest, ChildHandlesAreRefusedEvenOnABoundController) {
  sim::Disk *Disk = Fw.AddMemoryDisk(bootsector::Ntfs());
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  std::string Name;
  // The controller is bound and the language matches, so the child handle alone causes the
  // refusal, even though it is the controller's own handle.
  EXPECT_EQ(ControllerName(Disk->Handle(), &Name, "en-US", Disk->Handle()), EFI_UNSUPPORTED);
  EXPECT_EQ(Name, "");
}

// A file system installed by another driver is refused, even one forged to
// carry our OpenVolume, and the check leaves the controller's disk I/O as
// it found it.
TEST_F(ComponentNameTest, OtherDriversFileSystemsAreRefused) {
  // This disk is never connected, so any file system found on it below was put there by the test.
  sim::Disk *Fat = Fw.AddMemoryDisk(bootsector::Fat());
  std::string Name;
  EXPECT_EQ(ControllerName(Fat->Handle(), &Name), EFI_UNSUPPORTED);  // no file system at all

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Foreign = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, nullptr};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Forged = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, NtfsOpenVolume};
  // The list holds pointers, so the objects themselves are installed. They live on the stack and
  // must be uninstalled before the test returns.
  for (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs : {&Foreign, &Forged}) {
    EFI_HANDLE Handle = Fat->Handle();
    ASSERT_EQ(Fw.InstallProtocol(&Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Fs), EFI_SUCCESS);
    EXPECT_EQ(ControllerName(Fat->Handle(), &Name), EFI_UNSUPPORTED);
    EXPECT_EQ(DiskIoHeld(Fat), 0u);
    ASSERT_EQ(Fw.UninstallProtocol(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Fs), EFI_SUCCESS);
  }
  // Disk I/O held by the other driver, as a real file-system driver would.
  EFI_HANDLE Other = nullptr;
  // Installing on a null handle creates a new one, which then serves as the other driver's
  // identity in the open below.
  ASSERT_EQ(Fw.InstallProtocol(&Other, EFI_DEVICE_PATH_PROTOCOL_GUID, Fat), EFI_SUCCESS);
  VOID *DiskIo = nullptr;
  // UEFI answers a further BY_DRIVER open with EFI_ALREADY_STARTED for the agent that holds it and
  // EFI_ACCESS_DENIED for another. Here the disk I/O is in use, but not by this driver, and that
  // must not pass for a binding.
  ASSERT_EQ(Bs()->OpenProtocol(Fat->Handle(), &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo, Other, Fat->Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EFI_HANDLE Handle = Fat->Handle();
  ASSERT_EQ(Fw.InstallProtocol(&Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Forged), EFI_SUCCESS);
  EXPECT_EQ(ControllerName(Fat->Handle(), &Name), EFI_UNSUPPORTED);
  ASSERT_EQ(Fw.UninstallProtocol(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Forged), EFI_SUCCESS);
  // Agent and controller must be the pair given to OpenProtocol, or the open is not found.
  ASSERT_EQ(Bs()->CloseProtocol(Fat->Handle(), &EFI_DISK_IO_PROTOCOL_GUID, Other, Fat->Handle()), EFI_SUCCESS);
  ASSERT_EQ(Fw.UninstallProtocol(Other, EFI_DEVICE_PATH_PROTOCOL_GUID, Fat), EFI_SUCCESS);
}

}  // namespace
