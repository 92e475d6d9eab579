// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The simulated firmware's private state, shared by the host/*.cpp files
// that implement its services. Nothing outside host/ includes this.

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SimFirmware.h"

namespace sim {

// An open record of a protocol interface: who opened it, for which
// controller, how, and how many times.
struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

// Attributes that hold a protocol, as opposed to merely looking it up.
constexpr UINT32 kHoldingAttributes =
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;

struct ProtocolEntry {
  EFI_GUID Guid;
  VOID *Interface;
  UINT64 Sequence;  // installation order across the whole database
  std::vector<OpenRecord> Opens;
};

// A handle is the address of its record. Records of handles whose last
// protocol was removed stay allocated (Alive false) so that an address is
// never handed out twice and a stale handle is recognised as invalid.
struct HandleRecord {
  bool Alive = true;
  std::vector<ProtocolEntry> Protocols;
};

struct ImageRecord {
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  bool Loaded = false;
};

struct ConsoleInstance {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;  // first: This is the instance
  struct {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
  } Mode;
};

// An event of CreateEvent: a plain one (CheckEvent reports its signal) or
// a notify-signal one, whose function runs at NotifyTpl once dispatched.
// Closed events stay allocated so that a stale handle is recognised.
struct SimEvent {
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  bool Signalled = false;
  bool Pending = false;
  bool Closed = false;
  UINT64 Signals = 0;
};

struct Firmware::Impl {
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};

  // Handle database.
  std::vector<std::unique_ptr<HandleRecord>> Handles;  // creation order
  UINT64 NextSequence = 1;

  // Pool.
  std::map<VOID *, PoolBlock> Blocks;
  UINT64 Allocations = 0;
  std::set<UINT64> FailingAllocations;  // values of Allocations that fail
  bool FailAll = false;
  UINT64 PoolBytesInUse = 0;
  UINT64 PoolPeakBytes = 0;

  // TPL.
  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<std::string> Violations;
  std::vector<std::unique_ptr<SimEvent>> Events;
  std::function<void()> AtNextRaise;

  // Images loaded with LoadDriver, newest last.
  std::vector<std::unique_ptr<ImageRecord>> Images;

  std::vector<std::unique_ptr<Disk>> Disks;
  std::vector<std::unique_ptr<Disk>> RemovedDisks;

  EFI_HANDLE CollationHandle = nullptr;
  EFI_UNICODE_COLLATION_PROTOCOL Collation{};
  EFI_HANDLE Collation2Handle = nullptr;
  EFI_UNICODE_COLLATION_PROTOCOL Collation2{};

  ConsoleInstance Console{};
  std::string ConsoleText;

  HandleRecord *Find(EFI_HANDLE Handle) const;
  ProtocolEntry *FindEntry(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  void Violation(const std::string &What);
};

// The live instance's state; every boot service starts here. Inline, and
// its failure in the firmware's calling convention, so a service that calls
// nothing of the host's saves no registers for the call.
extern Firmware::Impl *gCurrentState;
[[noreturn, gnu::cold]] void EFIAPI NoFirmwareAlive();
inline Firmware::Impl &State() {
  if (gCurrentState == nullptr) {
    NoFirmwareAlive();
  }
  return *gCurrentState;
}

// Filling of the service tables, one function per concern.
void InstallBootServices(EFI_BOOT_SERVICES &Table);
void InstallHandleServices(EFI_BOOT_SERVICES &Table);
void InstallDriverModelServices(EFI_BOOT_SERVICES &Table);
void InstallPoolServices(EFI_BOOT_SERVICES &Table);
void InstallTplServices(EFI_BOOT_SERVICES &Table);
void InitConsole(ConsoleInstance &Console);
// Fills an instance of either collation protocol; Languages: its
// SupportedLanguages (ISO 639-2 codes for EFI 1.10, RFC 4646 for version 2).
void InitCollation(EFI_UNICODE_COLLATION_PROTOCOL &Collation, CHAR8 *Languages);

// Handle-database primitives behind the boot services.
EFI_STATUS InstallOne(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS UninstallOne(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS EFIAPI SimConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI SimDisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);
EFI_STATUS EFIAPI SimAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI SimFreePool(VOID *Buffer);

// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and table headers use it.
UINT32 Crc32(const VOID *Data, UINTN Size);

std::string GuidText(const EFI_GUID &Guid);

}  // namespace sim
