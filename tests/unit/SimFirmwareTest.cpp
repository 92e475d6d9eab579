// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The simulated firmware itself: the driver model's open rules, binding
// dispatch, pool and TPL accounting, and the disks' fault behaviour. A toy
// binding stands in for a driver so these tests do not depend on ours.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "DriverTest.h"

namespace {

// ---- A toy driver: binds to any controller whose disk I/O it can hold ------

struct ToyState {
  // Supported counts calls to ToySupported whatever they answer, Started counts only opens that
  // ToyStart got and kept, and Stopped counts calls to ToyStop. After one disk is connected twice,
  // Started is still 1.
  int Supported = 0;
  int Started = 0;
  int Stopped = 0;
  // While this holds an error, ToyStart returns it before opening anything, so a forced failure
  // leaves no open behind on the controller.
  EFI_STATUS StartStatus = EFI_SUCCESS;
};
// The binding functions are plain function pointers with no room for a test's own state, so their
// counters live in this global. It outlives a test, which is why both fixtures clear it in SetUp.
ToyState gToy;
EFI_DRIVER_BINDING_PROTOCOL gToyBinding;

// Asks for the current firmware on every call instead of keeping a pointer, because each test
// builds its own sim::Firmware and a kept pointer would dangle in the next one.
EFI_BOOT_SERVICES *ToyBs() { return sim::Firmware::Current()->BootServices(); }

// Probes by really opening the disk I/O BY_DRIVER. A controller already held fails that open, with
// EFI_ALREADY_STARTED if this binding is the holder and EFI_ACCESS_DENIED if another one is, and
// both become EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ToySupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  gToy.Supported++;
  VOID *DiskIo = nullptr;
  EFI_STATUS Status = ToyBs()->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo,
                                            This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // The probe must not stay open: ToyStart repeats the same open with the same agent and would get
  // EFI_ALREADY_STARTED.
  ToyBs()->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// A successful open is left in place on purpose. It is the toy's whole binding to the controller,
// and it lasts until ToyStop closes it.
EFI_STATUS EFIAPI ToyStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (EFI_ERROR(gToy.StartStatus)) {
    return gToy.StartStatus;
  }
  VOID *DiskIo = nullptr;
  EFI_STATUS Status = ToyBs()->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo,
                                            This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    gToy.Started++;
  }
  return Status;
}

// Closes with the same agent and controller handles that ToyStart opened with, since those
// identify the open. The child arguments are ignored because the toy creates no child handles.
EFI_STATUS EFIAPI ToyStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  gToy.Stopped++;
  return ToyBs()->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
}

// Disconnects this image from every handle first and removes the binding last, so that ToyStop can
// still be reached through the binding while controllers are being released.
EFI_STATUS EFIAPI ToyUnload(EFI_HANDLE Image) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = ToyBs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN I = 0; I < Count; I++) {
    // Naming Image limits the call to this driver's own bindings. The list also holds handles the
    // toy never bound, so the result is not looked at.
    ToyBs()->DisconnectController(Handles[I], Image, nullptr);
  }
  ToyBs()->FreePool(Handles);
  // Uninstalling matches on the interface pointer as well as the GUID, so this must be the same
  // gToyBinding address that ToyEntry installed.
  return ToyBs()->UninstallMultipleProtocolInterfaces(Image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gToyBinding,
                                                      nullptr);
}

// Image is not null, so the binding goes onto the image's own handle and no new handle is made.
// That one handle then serves as image, binding handle and agent, which lets tests pass
// Fw.DriverImage() to OpenCount and AgentHoldsAnything.
EFI_STATUS EFIAPI ToyEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  gToyBinding = {ToySupported, ToyStart, ToyStop, 0x10, Image, Image};
  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &Image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gToyBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  // GET_PROTOCOL is a plain lookup, so this open needs no matching close.
  Status = SystemTable->BootServices->OpenProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID **>(&Loaded), Image, Image,
                                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    // Unloading the driver reaches ToyUnload through this field.
    Loaded->Unload = ToyUnload;
  }
  return Status;
}

class SimFirmwareTest : public DriverTest {
protected:
  void SetUp() override { gToy = {}; }
  // Passes Handle as the controller too, so a CloseProtocol that is to undo such an open must name
  // the same handle in both places.
  EFI_STATUS Open(EFI_HANDLE Handle, EFI_HANDLE Agent, UINT32 Attributes, VOID **Interface) {
    return Bs()->OpenProtocol(Handle, &EFI_DISK_IO_PROTOCOL_GUID, Interface, Agent, Handle, Attributes);
  }
};

// ---- Handle database ---------------------------------------------------------

TEST_F(SimFirmwareTest, OpenProtocolFollowsTheDriverModel) {
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(4096));
  EFI_HANDLE Controller = Disk->Handle();
  // The two ints only lend distinct addresses to serve as interfaces. Nothing is connected in this
  // test, so they are never called as bindings. A and B start as null, which makes each install
  // create a new handle.
  int AgentA = 0, AgentB = 0;
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Fw.InstallProtocol(&A, EFI_DRIVER_BINDING_PROTOCOL_GUID, &AgentA), EFI_SUCCESS);
  ASSERT_EQ(Fw.InstallProtocol(&B, EFI_DRIVER_BINDING_PROTOCOL_GUID, &AgentB), EFI_SUCCESS);

  struct Step {
    EFI_HANDLE Agent;
    UINT32 Attributes;
    EFI_STATUS Expected;
    // Kept apart from Expected because an error does not always mean no interface:
    // EFI_ALREADY_STARTED still hands it out, EFI_ACCESS_DENIED does not.
    bool InterfaceReturned;
  };
  // The order matters, as each step sees the opens left by those before it. A's first BY_DRIVER
  // open stays held, which is why A's second gets EFI_ALREADY_STARTED and both driver opens by B
  // are denied.
  const Step Steps[] = {
      {A, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS, true},
      {A, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED, true},
      {B, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},
      {B, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED, false},
      {B, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},
      {B, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},
  };
  for (const Step &S : Steps) {
    // Cleared for each step, so a pointer left from the step before cannot pass for one returned
    // by this open.
    VOID *Interface = nullptr;
    EXPECT_EQ(Open(Controller, S.Agent, S.Attributes, &Interface), S.Expected)
        << "agent " << (S.Agent == A ? "A" : "B") << " attributes " << S.Attributes;
    EXPECT_EQ(Interface, S.InterfaceReturned ? Disk->DiskIo() : nullptr);
  }
  // A's refused second attempt adds no record, so its count is 1, while B's two lookups are
  // counted one by one.
  EXPECT_EQ(Fw.OpenCount(Controller, EFI_DISK_IO_PROTOCOL_GUID, A, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(Fw.OpenCount(Controller, EFI_DISK_IO_PROTOCOL_GUID, B, EFI_OPEN_PROTOCOL_GET_PROTOCOL), 2u);
  EXPECT_TRUE(Fw.AgentHoldsAnything(A));
  EXPECT_FALSE(Fw.AgentHoldsAnything(B)) << "GET_PROTOCOL is a lookup, not a hold";

  // A held interface cannot be uninstalled; closing releases it.
  EXPECT_EQ(Fw.UninstallProtocol(Controller, EFI_DISK_IO_PROTOCOL_GUID, Disk->DiskIo()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Bs()->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, A, Controller), EFI_SUCCESS);
  // One close was enough to drop the hold, so a second finds no open to match.
  EXPECT_EQ(Bs()->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, A, Controller), EFI_NOT_FOUND);
  EXPECT_FALSE(Fw.AgentHoldsAnything(A));

  VOID *Interface = nullptr;
  EXPECT_EQ(Bs()->OpenProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface, A, Controller,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  // The address of a local is not null but was never given out as a handle. An unknown handle
  // yields EFI_INVALID_PARAMETER, whereas a known handle without the protocol yields
  // EFI_UNSUPPORTED, as just above.
  int Stale = 0;
  EXPECT_EQ(Open(reinterpret_cast<EFI_HANDLE>(&Stale), A, EFI_OPEN_PROTOCOL_GET_PROTOCOL, &Interface),
            EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmwareTest, MultipleInstallIsAllOrNothing) {
  // Two different addresses, so the checks can tell which interface a handle ended up with.
  int One = 0, Two = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Handle, &EFI_DISK_IO_PROTOCOL_GUID, &One, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // The second GUID is already there: nothing of this call may be installed.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Two,
                                                    &EFI_DISK_IO_PROTOCOL_GUID, &Two, nullptr),
            EFI_INVALID_PARAMETER);
  // Block I/O comes before the failing pair in the list, so finding it here would mean the call
  // had stopped halfway.
  EXPECT_EQ(Fw.FindProtocol(Handle, EFI_BLOCK_IO_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.FindProtocol(Handle, EFI_DISK_IO_PROTOCOL_GUID), &One);

  // A wrong interface in the list: nothing is uninstalled.
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Two, nullptr),
            EFI_SUCCESS);
  // The first pair is right and the second is wrong, since block I/O was installed with &Two. Disk
  // I/O must therefore survive although its own pair matches.
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(Handle, &EFI_DISK_IO_PROTOCOL_GUID, &One,
                                                      &EFI_BLOCK_IO_PROTOCOL_GUID, &One, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.FindProtocol(Handle, EFI_DISK_IO_PROTOCOL_GUID), &One);

  // Removing the last interface removes the handle.
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(Handle, &EFI_DISK_IO_PROTOCOL_GUID, &One,
                                                      &EFI_BLOCK_IO_PROTOCOL_GUID, &Two, nullptr),
            EFI_SUCCESS);
  auto Handles = Fw.AllHandles();
  EXPECT_EQ(std::count(Handles.begin(), Handles.end(), Handle), 0);
  VOID *Interface = nullptr;
  // The handle value is now unknown to the firmware, hence EFI_INVALID_PARAMETER and not
  // EFI_UNSUPPORTED.
  EXPECT_EQ(Bs()->HandleProtocol(Handle, &EFI_DISK_IO_PROTOCOL_GUID, &Interface), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmwareTest, LocateServices) {
  // Two disks are needed to show the order: LocateProtocol gives the interface of the one added
  // first, and LocateHandleBuffer lists handles in the order they were added.
  sim::Disk *First = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  sim::Disk *Second = Fw.AddMemoryDisk(std::vector<UINT8>(512));

  VOID *Interface = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, First->BlockIo());
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Interface), EFI_NOT_FOUND);

  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &EFI_DISK_IO_PROTOCOL_GUID, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], First->Handle());
  EXPECT_EQ(Buffer[1], Second->Handle());
  // The buffer is pool memory the caller owns.
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);

  ASSERT_EQ(Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  // Compared with the firmware's own list and not a fixed number, so the check holds however many
  // handles exist besides the two disks.
  EXPECT_EQ(Count, Fw.AllHandles().size());
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);

  Fw.SetCollationPresent(false);
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL_GUID, nullptr, &Interface), EFI_NOT_FOUND);
  Fw.SetCollationPresent(true);
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL_GUID, nullptr, &Interface), EFI_SUCCESS);
}

// ---- Driver model ------------------------------------------------------------

TEST_F(SimFirmwareTest, ConnectAndDisconnectDriveTheBinding) {
  ASSERT_EQ(Fw.LoadDriver(ToyEntry), EFI_SUCCESS);
  EFI_HANDLE Image = Fw.DriverImage();
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));

  EXPECT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  EXPECT_EQ(gToy.Started, 1);
  // The count is 1 and not 2 because ToySupported closed its probing open before ToyStart made the
  // lasting one.
  EXPECT_EQ(Fw.OpenCount(Disk->Handle(), EFI_DISK_IO_PROTOCOL_GUID, Image, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  // Started already: Supported refuses, so nothing starts.
  EXPECT_EQ(Fw.Connect(Disk->Handle()), EFI_NOT_FOUND);
  EXPECT_EQ(gToy.Started, 1);

  EXPECT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS);
  EXPECT_EQ(gToy.Stopped, 1);
  EXPECT_FALSE(Fw.AgentHoldsAnything(Image));
  EXPECT_EQ(Fw.Disconnect(Disk->Handle()), EFI_SUCCESS) << "nothing bound is not an error";
  EXPECT_EQ(gToy.Stopped, 1);

  // ToySupported accepts the disk here and ToyStart then fails. Connect reports that no driver was
  // started, EFI_NOT_FOUND, and not the driver's EFI_DEVICE_ERROR.
  gToy.StartStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Fw.Connect(Disk->Handle()), EFI_NOT_FOUND);
  gToy.StartStatus = EFI_SUCCESS;

  // Unload runs the image's handler, which stops what it started.
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.UnloadDriver(), EFI_SUCCESS);
  // The first stop came from the explicit Disconnect, the second from ToyUnload.
  EXPECT_EQ(gToy.Stopped, 2);
  EXPECT_FALSE(Fw.DriverLoaded());
  // After the unload, Image serves only as a value to look up.
  EXPECT_EQ(Fw.FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Fw.UnloadDriver(), EFI_UNSUPPORTED);
}

TEST_F(SimFirmwareTest, TheFirstInstalledBindingWins) {
  ASSERT_EQ(Fw.LoadDriver(ToyEntry), EFI_SUCCESS);
  EFI_HANDLE First = Fw.DriverImage();
  // The copy shares the toy's functions and the counters in gToy, so Supported and Started add up
  // over both bindings. Only the handles tell the two apart.
  EFI_DRIVER_BINDING_PROTOCOL Second = gToyBinding;
  EFI_HANDLE SecondHandle = nullptr;
  ASSERT_EQ(Fw.InstallProtocol(&SecondHandle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &Second), EFI_SUCCESS);
  // The handle is known only after the install, so the copy is patched in place. Until then it
  // still names First as its agent.
  Second.ImageHandle = Second.DriverBindingHandle = SecondHandle;

  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  EXPECT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  // The first binding's probe succeeds and it starts. The second binding's probe is then denied
  // because First holds the disk, which makes two calls to ToySupported and one start.
  EXPECT_EQ(gToy.Supported, 2) << "the second binding is asked too, and refuses";
  EXPECT_EQ(gToy.Started, 1);
  EXPECT_TRUE(Fw.AgentHoldsAnything(First));
  EXPECT_FALSE(Fw.AgentHoldsAnything(SecondHandle));
}

TEST_F(SimFirmwareTest, DisconnectIsLimitedToTheNamedImage) {
  ASSERT_EQ(Fw.LoadDriver(ToyEntry), EFI_SUCCESS);
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  // The disk's own handle is a valid handle but no driver's image, so no binding matches. That is
  // a success with nothing stopped.
  EXPECT_EQ(Bs()->DisconnectController(Disk->Handle(), Disk->Handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(gToy.Stopped, 0);
  EXPECT_EQ(Bs()->DisconnectController(Disk->Handle(), Fw.DriverImage(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(gToy.Stopped, 1);
}

// ---- Pool and TPL ------------------------------------------------------------

TEST(SimFirmware, NthAllocationFailsAndBadFreesAreViolations) {
  // A firmware of its own and not the fixture's, because Blocks[2] is still allocated at the end
  // and DriverTest::TearDown would report it as a leak.
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  VOID *Blocks[3] = {};
  // Fails one allocation, the second from here on; the third succeeds again.
  Fw.FailAllocation(2);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Blocks[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Blocks[2]), EFI_SUCCESS);
  // The counter includes the failed attempt, so three calls leave a count of 3 but only two live
  // blocks.
  EXPECT_EQ(Fw.AllocationCount(), 3u);
  ASSERT_EQ(Fw.LiveBlocks().size(), 2u);
  // Fresh memory is not zero, so forgetting to clear it shows.
  EXPECT_NE(*static_cast<UINT8 *>(Blocks[0]), 0);

  Fw.FailAllAllocations(true);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Blocks[1]), EFI_OUT_OF_RESOURCES);
  Fw.FailAllAllocations(false);
  EXPECT_EQ(Fw.PoolBytesInUse(), 32u) << "failed allocations take nothing";

  EXPECT_EQ(Bs->FreePool(Blocks[0]), EFI_SUCCESS);
  EXPECT_TRUE(Fw.Violations().empty());
  EXPECT_EQ(Bs->FreePool(Blocks[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Violations().size(), 1u);
  EXPECT_EQ(Fw.LiveBlocks().size(), 1u);
  EXPECT_EQ(Fw.PoolBytesInUse(), 16u) << "a bad free gives back nothing";
  // Live memory goes from 16 to 24 bytes here, which stays below the 32 reached when two 16-byte
  // blocks were live, so the peak does not move.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolPeakBytes(), 32u) << "the peak is the most live at once";
  EXPECT_EQ(Bs->FreePool(Blocks[0]), EFI_SUCCESS);
}

TEST(SimFirmware, TplMisuseIsRecorded) {
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EXPECT_EQ(Bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  EXPECT_TRUE(Fw.Violations().empty());
  Bs->RaiseTPL(TPL_CALLBACK);  // lowering through RaiseTPL
  EXPECT_EQ(Fw.Violations().size(), 1u);
  // This is a raise only because the RaiseTPL before it did take the level down to TPL_CALLBACK:
  // misuse is recorded, yet still carried out.
  Bs->RestoreTPL(TPL_NOTIFY);  // raising through RestoreTPL
  EXPECT_EQ(Fw.Violations().size(), 2u);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Fw.Violations().size(), 2u);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
}

TEST(SimFirmware, ConstructionResetsTheDriverGlobals) {
  sim::Firmware Fw;
  // This global belongs to the driver and outlives a firmware, so without the reset it could still
  // point at the tables of an earlier test's firmware.
  EXPECT_EQ(gNtfsBootServices, nullptr);
  EXPECT_EQ(sim::Firmware::Current(), &Fw);
  // Every slot of the table is a callable service.
  const auto *Slots = reinterpret_cast<VOID *const *>(&Fw.BootServices()->RaiseTPL);
  for (size_t I = 0; I < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *); I++) {
    // Reserved is a slot of the table that holds no service, so it is the one allowed to be null.
    if (&Slots[I] != &Fw.BootServices()->Reserved) {
      EXPECT_NE(Slots[I], nullptr) << "boot service slot " << I;
    }
  }
  EXPECT_EQ(Fw.SystemTable()->BootServices, Fw.BootServices());
}

// ---- Disks -------------------------------------------------------------------

std::vector<UINT8> Counting(size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    // The value depends only on the offset, so a test can work out what a read must return: byte
    // 999 is 6994 modulo 256, which is 82. Neighbouring bytes differ by 7, so a read that is off
    // by one shows. The sequence repeats every 256 bytes.
    Bytes[I] = static_cast<UINT8>(I * 7 + 1);
  }
  return Bytes;
}

TEST_F(SimFirmwareTest, ReadDiskChecksAndFaults) {
  sim::Disk *Disk = Fw.AddMemoryDisk(Counting(8192), {.BlockSize = 512, .Removable = TRUE, .MediaId = 5});
  EFI_DISK_IO_PROTOCOL *Io = Disk->DiskIo();
  // 8192 bytes make 16 blocks of 512, so the last one is 15. The unary plus yields a plain value,
  // which keeps EXPECT_EQ from binding a reference to the field itself.
  EXPECT_EQ(+Disk->Media()->LastBlock, 15u);
  EXPECT_EQ(+Disk->Media()->RemovableMedia, TRUE);

  UINT8 Buffer[512];
  // Neither offset nor size is a multiple of the block size, since disk I/O works in bytes. The
  // read ends at 8192, exactly the end of the disk, and is still allowed.
  EXPECT_EQ(Io->ReadDisk(Io, 5, 8190, 2, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[1], static_cast<UINT8>(8191 * 7 + 1));

  struct Case {
    const char *What;
    UINT32 MediaId;
    UINT64 Offset;
    UINTN Size;
    EFI_STATUS Expected;
  };
  // The wrapping case catches a bounds check made on the sum alone: 2^64 - 11 plus 512 comes out
  // as 501, which looks well inside the disk.
  const Case Cases[] = {
      {"stale MediaId", 4, 0, 512, EFI_MEDIA_CHANGED},
      {"past the end", 5, 8000, 512, EFI_INVALID_PARAMETER},
      {"offset wraps around", 5, ~0ull - 10, 512, EFI_INVALID_PARAMETER},
      {"last byte", 5, 8191, 1, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Io->ReadDisk(Io, C.MediaId, C.Offset, C.Size, Buffer), C.Expected) << C.What;
  }

  // Counted from this call and not from the disk's first read, since several reads have already
  // been made. The fault hits once, and the third read succeeds again.
  Disk->FailRead(2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Io->ReadDisk(Io, 5, 0, 512, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Io->ReadDisk(Io, 5, 0, 512, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(Io->ReadDisk(Io, 5, 0, 512, Buffer), EFI_SUCCESS);

  Disk->FailReadsAt(4096, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Io->ReadDisk(Io, 5, 3584, 512, Buffer), EFI_SUCCESS) << "ends just before the bad byte";
  // Covers bytes 3600 to 4111 and so includes the bad byte at 4096, whereas the read before it
  // stopped at 4095.
  EXPECT_EQ(Io->ReadDisk(Io, 5, 3600, 512, Buffer), EFI_DEVICE_ERROR);
  Disk->ClearFaults();
  EXPECT_EQ(Io->ReadDisk(Io, 5, 3600, 512, Buffer), EFI_SUCCESS);

  Disk->RemoveMedium();
  // A missing medium is reported ahead of any MediaId mismatch, so two different ids get the same
  // answer.
  EXPECT_EQ(Io->ReadDisk(Io, 5, 0, 512, Buffer), EFI_NO_MEDIA);
  EXPECT_EQ(Io->ReadDisk(Io, 6, 0, 512, Buffer), EFI_NO_MEDIA);
  Disk->SwapMedium(std::vector<UINT8>(1024, 0x5A));
  // The id has moved from 5 to 7 over the removal and the swap, so a caller still using 5 learns
  // that the medium changed. The new 1024 bytes make two blocks.
  EXPECT_EQ(+Disk->Media()->MediaId, 7u);
  EXPECT_EQ(+Disk->Media()->LastBlock, 1u);
  EXPECT_EQ(Io->ReadDisk(Io, 5, 0, 512, Buffer), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Io->ReadDisk(Io, 7, 512, 512, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 0x5A);
}

TEST_F(SimFirmwareTest, PatternRangesAndTheReadLog) {
  sim::Disk *Disk = Fw.AddMemoryDisk(Counting(4096));
  constexpr UINT64 kFar = 6ull << 30;  // beyond 4 GiB, never stored
  // The callback makes the bytes when they are read, so a disk of over 6 GiB costs no such memory.
  // The range also stretches the disk, whose size becomes the end of the range.
  Disk->SetPattern(kFar, 1 << 20, [](UINT64 Offset, UINT8 *Out, UINTN Size) {
    for (UINTN I = 0; I < Size; I++) {
      Out[I] = static_cast<UINT8>((Offset + I) >> 3);
    }
  });
  Disk->SetPattern(1000, 10, [](UINT64, UINT8 *Out, UINTN Size) { std::memset(Out, 0xEE, Size); });
  EXPECT_EQ(Disk->Size(), kFar + (1 << 20));
  EXPECT_EQ(+Disk->Media()->LastBlock, (kFar + (1 << 20)) / 512 - 1);

  EFI_DISK_IO_PROTOCOL *Io = Disk->DiskIo();
  UINT8 Buffer[64];
  // Reads bytes 996 to 1011 across both edges of the ten-byte range: Buffer[4] is byte 1000, the
  // first inside, Buffer[13] is byte 1009, the last inside, and Buffer[14] is backing data again.
  ASSERT_EQ(Io->ReadDisk(Io, 1, 996, 16, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[3], static_cast<UINT8>(999 * 7 + 1)) << "backing bytes around the range";
  EXPECT_EQ(Buffer[4], 0xEE);
  EXPECT_EQ(Buffer[13], 0xEE);
  EXPECT_EQ(Buffer[14], static_cast<UINT8>(1010 * 7 + 1));

  // The first eight bytes lie in the gap before kFar, and Buffer[8] is the first byte of the
  // range.
  ASSERT_EQ(Io->ReadDisk(Io, 1, kFar - 8, 16, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[7], 0) << "a gap between backing bytes and a range reads as zeros";
  EXPECT_EQ(Buffer[8], static_cast<UINT8>(kFar >> 3));
  EXPECT_EQ(Io->ReadDisk(Io, 1, kFar + (1 << 20) - 8, 16, Buffer), EFI_INVALID_PARAMETER);

  const auto &Log = Disk->ReadLog();
  ASSERT_EQ(Log.size(), 3u);
  EXPECT_EQ(Log[1].Offset, kFar - 8);
  EXPECT_EQ(Log[1].Size, 16u);
  EXPECT_EQ(Log[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Log[2].Status, EFI_INVALID_PARAMETER) << "failed reads are logged too";
  Disk->ClearReadLog();
  EXPECT_TRUE(Disk->ReadLog().empty());
  EXPECT_EQ(Disk->ReadCount(), 3u) << "the counters outlive the log";
  // Two reads of 16 bytes succeeded. The refused third one is in the read count but adds no bytes.
  EXPECT_EQ(Disk->BytesRead(), 32u) << "only bytes that were returned count";
}

TEST_F(SimFirmwareTest, UnloggedDiskStillCountsReads) {
  sim::DiskOptions Options;
  Options.LogReads = false;
  sim::Disk *Disk = Fw.AddMemoryDisk(Counting(4096), Options);
  EFI_DISK_IO_PROTOCOL *Io = Disk->DiskIo();
  UINT8 Buffer[512];
  ASSERT_EQ(Io->ReadDisk(Io, 1, 0, sizeof(Buffer), Buffer), EFI_SUCCESS);
  ASSERT_EQ(Io->ReadDisk(Io, 1, 512, 100, Buffer), EFI_SUCCESS);
  EXPECT_TRUE(Disk->ReadLog().empty());
  EXPECT_EQ(Disk->ReadCount(), 2u);
  EXPECT_EQ(Disk->BytesRead(), 612u);
}

TEST_F(SimFirmwareTest, FileDiskReadsFromThePartitionOffset) {
  // Must be a writable array, because mkstemp replaces the XXXXXX with the name it chose.
  char Path[] = "/tmp/korrin-simdisk-XXXXXX";
  int File = mkstemp(Path);
  ASSERT_GE(File, 0);
  std::vector<UINT8> Bytes = Counting(3 * 4096);
  ASSERT_EQ(write(File, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  close(File);

  // The partition is the middle one of the file's three 4096-byte blocks, so the disk has a single
  // block and its last block is 0.
  sim::Disk *Disk = Fw.AddFileDisk(Path, {.BlockSize = 4096, .PartitionOffset = 4096, .PartitionSize = 4096});
  ASSERT_NE(Disk, nullptr);
  EXPECT_EQ(Disk->Size(), 4096u);
  EXPECT_EQ(+Disk->Media()->LastBlock, 0u);
  UINT8 Buffer[4];
  EFI_DISK_IO_PROTOCOL *Io = Disk->DiskIo();
  EXPECT_EQ(Io->ReadDisk(Io, 1, 0, 4, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], Bytes[4096]);
  // The read would end at 4098. The file does have bytes there, so only the partition's size can
  // refuse it.
  EXPECT_EQ(Io->ReadDisk(Io, 1, 4094, 4, Buffer), EFI_INVALID_PARAMETER) << "the partition's end is the disk's";
  unlink(Path);

  EXPECT_EQ(Fw.AddFileDisk("/nonexistent/korrin.img"), nullptr);
}

TEST_F(SimFirmwareTest, RemoveDiskRefusesWhileHeld) {
  ASSERT_EQ(Fw.LoadDriver(ToyEntry), EFI_SUCCESS);
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  // Saved now, as the handle is looked for after RemoveDisk has taken the disk away.
  EFI_HANDLE Handle = Disk->Handle();
  ASSERT_EQ(Fw.Connect(Handle), EFI_SUCCESS);
  // The toy's BY_DRIVER open from Connect is what blocks the removal; Disconnect releases it.
  EXPECT_EQ(Fw.RemoveDisk(Disk), EFI_ACCESS_DENIED);
  ASSERT_EQ(Fw.Disconnect(Handle), EFI_SUCCESS);
  EXPECT_EQ(Fw.RemoveDisk(Disk), EFI_SUCCESS);
  auto Handles = Fw.AllHandles();
  EXPECT_EQ(std::count(Handles.begin(), Handles.end(), Handle), 0);
}

TEST(SimFirmware, WritesAreViolations) {
  sim::Firmware Fw;
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  UINT8 Buffer[512] = {};
  EXPECT_EQ(Disk->DiskIo()->WriteDisk(Disk->DiskIo(), 1, 0, 512, Buffer), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Fw.Violations().size(), 1u);
}

// ---- Console, collation, strings ------------------------------------------------

TEST(SimFirmware, ConsoleCollationAndStrings) {
  sim::Firmware Fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  std::u16string Line = sim::ToUtf16("caf\xC3\xA9 \xE2\x82\xAC\r\n");
  // Eight UTF-16 units come from eleven UTF-8 bytes: the accented letter takes two bytes and the
  // euro sign three, but each is one unit.
  EXPECT_EQ(Line.size(), 8u);
  EXPECT_EQ(Out->OutputString(Out, Line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Fw.ConsoleText(), "caf\xC3\xA9 \xE2\x82\xAC\r\n");
  // Such a character would need a surrogate pair in UTF-16. The conversion gives a single
  // replacement character instead.
  EXPECT_EQ(sim::ToUtf16("\xF0\x9F\x98\x80"), u"\xFFFD") << "beyond the BMP";
  EXPECT_EQ(sim::ToUtf16("a\xC3"), u"a\xFFFD") << "cut sequence";

  VOID *Interface = nullptr;
  ASSERT_EQ(Fw.BootServices()->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL_GUID, nullptr, &Interface),
            EFI_SUCCESS);
  auto *Collation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
  CHAR16 A[] = u"Boot.EFI", B[] = u"boot.efi", C[] = u"bootx";
  // Against Boot.EFI the star takes "Boot", [e] takes the E regardless of case, f the F, and the
  // question mark the I. "bootx" has no dot, so it cannot match.
  CHAR16 Pattern[] = u"*.[e]f?";
  EXPECT_EQ(Collation->StriColl(Collation, A, B), 0);
  EXPECT_LT(Collation->StriColl(Collation, A, C), 0);
  EXPECT_TRUE(Collation->MetaiMatch(Collation, A, Pattern));
  EXPECT_FALSE(Collation->MetaiMatch(Collation, C, Pattern));

  EXPECT_STREQ(sim::StatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_STREQ(sim::StatusName(EFI_WARN_BUFFER_TOO_SMALL), "EFI_WARN_BUFFER_TOO_SMALL");
  // An error code without a name is printed as the full 64-bit status: 99 is 0x63, with the top
  // bit marking an error.
  EXPECT_STREQ(sim::StatusName(EfiErrorCode(99)), "EFI_STATUS(0x8000000000000063)");
}

// ---- The fixture's own checks --------------------------------------------------

// Runs the fixture's end-of-test checks and collects what they report.
std::vector<std::string> TearDownFailures(const std::function<void()> &Checks) {
  ::testing::TestPartResultArray Results;
  {
    ::testing::ScopedFakeTestPartResultReporter Reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &Results);
    // Failures are diverted into Results only while Reporter lives. The inner braces end that
    // before the results are read, so later failures count against the test again.
    Checks();
  }
  std::vector<std::string> Messages;
  for (int I = 0; I < Results.size(); I++) {
    Messages.push_back(Results.GetTestPartResult(I).message());
  }
  return Messages;
}

// Each test here runs the fixture's teardown by hand, and gtest runs it once more after the body.
// A test must therefore put right whatever it provoked, or it fails in that last run.
class FixtureCheckTest : public DriverTest {
protected:
  void SetUp() override { gToy = {}; }
  VOID *Allocate(UINTN Size) {
    VOID *Block = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, Size, &Block), EFI_SUCCESS);
    return Block;
  }
  std::vector<std::string> Check() {
    return TearDownFailures([this] { DriverTest::TearDown(); });
  }
};

// Pool pages are not excused: a stopped volume gives them back with its last handle.
TEST_F(FixtureCheckTest, EveryLiveBlockIsALeakUnlessKeptOnPurpose) {
  VOID *Page = Allocate(NTFS_POOL_PAGE_BYTES);
  VOID *Descriptor = Allocate(sizeof(NTFS_POOL_PAGE));
  // Links the two blocks by storing the page's address at the start of the other. Even with the
  // sizes of a pool page and its descriptor, both count as leaks, which with Plain makes three.
  std::memcpy(Descriptor, &Page, sizeof(Page));
  VOID *Plain = Allocate(100);
  auto Failures = Check();
  // The leaks are reported together in one failure, and the lines below index it, hence the
  // ASSERT.
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_NE(Failures[0].find("3 pool block(s) leaked"), std::string::npos) << Failures[0];
  // The spaces keep 100 from matching inside a longer number.
  EXPECT_NE(Failures[0].find(" 100 "), std::string::npos) << Failures[0];

  KeepOnPurpose(Plain);
  Bs()->FreePool(Page);
  Bs()->FreePool(Descriptor);
  EXPECT_TRUE(Check().empty());
}

TEST_F(FixtureCheckTest, RaisedTplAndHeldProtocolsAreReported) {
  ASSERT_EQ(Fw.LoadDriver(ToyEntry), EFI_SUCCESS);
  sim::Disk *Disk = Fw.AddMemoryDisk(std::vector<UINT8>(512));
  ASSERT_EQ(Fw.Connect(Disk->Handle()), EFI_SUCCESS);
  EXPECT_TRUE(Check().empty()) << "the fixture disconnects a loaded driver itself";
  // Check really disconnected the toy, so the next check has only the raised TPL left to report.
  EXPECT_EQ(gToy.Stopped, 1);

  EFI_TPL Old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Check().size(), 1u);
  // Needed for the teardown that gtest runs after the body, which would otherwise report the
  // raised level as a real failure.
  Bs()->RestoreTPL(Old);
}

}  // namespace
