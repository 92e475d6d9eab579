// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The simulated firmware: a small but honest implementation of the boot
// services the driver calls, a handle database with the UEFI driver model's
// open semantics, pool accounting with injected failures, TPL tracking, and
// disks over memory or image files with injected faults and a read log.
// Tests, host tools, fuzzers and benchmarks stand one up with
// `sim::Firmware Fw;`. Never linked into the EFI image.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "Uefi.h"

namespace sim {

struct ReadRecord {
  UINT32 MediaId;
  UINT64 Offset;
  UINTN Size;
  EFI_STATUS Status;
};

struct DiskOptions {
  UINT32 BlockSize = 512;
  BOOLEAN Removable = FALSE;
  UINT32 MediaId = 1;
  // For image files: where the partition starts in the file and how many
  // bytes it has (0: to the end of the file).
  UINT64 PartitionOffset = 0;
  UINT64 PartitionSize = 0;
  // Keep a record of every read in ReadLog (tools reading gigabytes in small
  // pieces need only the counters).
  bool LogReads = true;
};

// Fills Out with Size bytes of a computed pattern starting at disk byte Offset.
using PatternFn = std::function<void(UINT64 Offset, UINT8 *Out, UINTN Size)>;

class Firmware;

// One controller handle carrying EFI_DISK_IO_PROTOCOL and EFI_BLOCK_IO_PROTOCOL.
class Disk {
public:
  EFI_HANDLE Handle() const;
  EFI_DISK_IO_PROTOCOL *DiskIo();
  EFI_BLOCK_IO_PROTOCOL *BlockIo();
  EFI_BLOCK_IO_MEDIA *Media();
  UINT64 Size() const;

  // The bytes of a memory disk, to read or patch in place (empty for a file disk).
  std::vector<UINT8> &Bytes();

  // Fault injection. FailRead: the Nth ReadDisk from now (1 = the next one)
  // fails with Status. FailReadsAt: every read that touches the byte range
  // fails with Status until ClearFaults.
  void FailRead(UINT64 Nth, EFI_STATUS Status);
  void FailReadsAt(UINT64 Offset, UINT64 Length, EFI_STATUS Status);
  // Runs Action just before the Nth ReadDisk from now (1 = the next one)
  // is served, for example to swap the medium under that read.
  void BeforeRead(UINT64 Nth, std::function<void()> Action);
  void ClearFaults();

  // Medium changes. SwapMedium replaces the contents and gives the media a
  // new MediaId, so reads with the old one fail with EFI_MEDIA_CHANGED.
  // RemoveMedium makes every read fail with EFI_NO_MEDIA until a medium is
  // inserted again with SwapMedium.
  void SwapMedium(std::vector<UINT8> Bytes);
  void RemoveMedium();

  // Serve [Offset, Offset + Length) from a computed pattern instead of the
  // backing bytes; the disk's size grows to cover the range if needed, so
  // volumes larger than the backing store can be simulated.
  void SetPattern(UINT64 Offset, UINT64 Length, PatternFn Pattern);

  const std::vector<ReadRecord> &ReadLog() const;
  void ClearReadLog();
  // Reads made since the disk was added (failed ones included) and the
  // bytes the successful ones returned; kept whether or not reads are logged.
  UINT64 ReadCount() const;
  UINT64 BytesRead() const;

  struct Impl;
  explicit Disk(std::unique_ptr<Impl> State);
  ~Disk();

private:
  friend class Firmware;
  std::unique_ptr<Impl> State_;
};

class Firmware {
public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The one live instance (the boot services are plain functions that find it here).
  static Firmware *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();

  // Creates an image handle with EFI_LOADED_IMAGE_PROTOCOL and calls Entry
  // (the driver's entry point by default) as firmware would.
  EFI_STATUS LoadDriver(EFI_IMAGE_ENTRY_POINT Entry = NtfsDriverEntryPoint);
  EFI_HANDLE DriverImage() const;
  // True while the image of the last LoadDriver has not been unloaded.
  bool DriverLoaded() const;
  // Calls the Unload function the image registered (EFI_UNSUPPORTED if none).
  EFI_STATUS UnloadDriver();

  Disk *AddMemoryDisk(std::vector<UINT8> Bytes, DiskOptions Options = {});
  // A disk backed by an image file, read on demand; nullptr if the file cannot be opened.
  Disk *AddFileDisk(const std::string &Path, DiskOptions Options = {});
  // Removes the disk's handle (its protocols must no longer be held open).
  EFI_STATUS RemoveDisk(Disk *Target);

  // ConnectController(Controller, NULL, NULL, FALSE) and DisconnectController(Controller, NULL, NULL).
  EFI_STATUS Connect(EFI_HANDLE Controller);
  EFI_STATUS Disconnect(EFI_HANDLE Controller);

  // Direct access to the handle database, for tests.
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  VOID *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Number of open records of Protocol on Handle held by Agent with any of the Attributes bits.
  UINTN OpenCount(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes) const;
  // True when Agent holds anything open on any handle. Holding means an open
  // BY_DRIVER, EXCLUSIVE or BY_CHILD_CONTROLLER: GET_PROTOCOL records are
  // lookups that UEFI lets a driver leave open, so they do not count.
  bool AgentHoldsAnything(EFI_HANDLE Agent) const;
  std::vector<EFI_HANDLE> AllHandles() const;

  // Which unicode collation protocol the firmware offers: the EFI 1.10 one
  // (the default), Unicode Collation 2, or none.
  enum class Collation { Efi110, Unicode2, None };
  void SetCollation(Collation Which);
  // The EFI 1.10 one (true) or none (false).
  void SetCollationPresent(bool Present);

  // Pool accounting.
  struct PoolBlock {
    VOID *Address;
    UINTN Size;
    EFI_MEMORY_TYPE Type;
  };
  std::vector<PoolBlock> LiveBlocks() const;
  UINT64 AllocationCount() const;
  // Bytes of the live blocks, and the most that were live at once.
  UINT64 PoolBytesInUse() const;
  UINT64 PoolPeakBytes() const;
  // The Nth AllocatePool from now (1 = the next one) fails with EFI_OUT_OF_RESOURCES.
  void FailAllocation(UINT64 Nth);
  // Every AllocatePool from now fails until the call is undone with false.
  void FailAllAllocations(bool Fail);
  // Forgets the failures FailAllocation asked for that have not happened yet.
  void ClearAllocationFaults();

  // TPL tracking. A RaiseTPL below the current level or a RestoreTPL above
  // it is recorded as a violation.
  EFI_TPL CurrentTpl() const;
  const std::vector<std::string> &Violations() const;

  // Events. How many times SignalEvent was called on Event. AtNextRaise:
  // Action runs once, inside the next RaiseTPL after the level is raised
  // (where an interrupt would signal a timer event).
  UINT64 SignalCount(EFI_EVENT Event) const;
  void AtNextRaise(std::function<void()> Action);

  // Console output written by OutputString (UTF-8), for the check application.
  std::string ConsoleText() const;

  struct Impl;
  Impl *State() const;

private:
  std::unique_ptr<Impl> State_;
};

// Small helpers for tests and tools.
std::u16string ToUtf16(const std::string &Utf8);
std::string ToUtf8(const CHAR16 *Text);
std::string ToUtf8(const std::u16string &Text);
// One UCS-2 unit in UTF-8: at most kMaxUtf8BytesPerUnit bytes written at
// At; returns their end.
constexpr size_t kMaxUtf8BytesPerUnit = 3;
char *PutUtf8(char *At, char16_t Unit);
const char *StatusName(EFI_STATUS Status);  // "EFI_NOT_FOUND", ...

}  // namespace sim
