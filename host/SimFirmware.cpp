// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The Firmware object: builds the system table and boot-services table,
// installs the default protocols, and resets the driver-wide variables so
// that every test starts from a freshly loaded firmware.

#include <cstdio>
#include <cstdlib>

#include "SimInternal.h"

namespace sim {

namespace {

// Builds and tears down the one Firmware that may be alive at a time. The constructor publishes
// the object and its state in two globals, then fills the boot services, console, system table and
// collation records, in that order. Find and FindEntry look up handles and their protocols in the
// shared state. The destructor releases disks and pool blocks and clears the globals, so that
// another instance can follow.
Firmware *gCurrent = nullptr;

constexpr UINT64 kSystemTableSignature = 0x5453595320494249ull;  // "IBI SYST"
constexpr UINT64 kBootServicesSignature = 0x56524553544F4F42ull;  // "BOOTSERV"
constexpr UINT32 kSystemTableRevision = (2u << 16) | 70u;         // 2.70
constexpr UINT32 kFirmwareRevision = 0x00010000;

CHAR16 kFirmwareVendor[] = u"Korrin Simulated Firmware";
// Writable arrays with static storage, because InitCollation takes a non-const pointer and keeps
// it.
CHAR8 kCollationLanguages[] = "eng";
CHAR8 kCollation2Languages[] = "en";

// These variables outlive a Firmware, so both the constructor and the destructor clear them;
// otherwise pointers into a destroyed instance would remain.
void ResetDriverGlobals() {
  gNtfsSystemTable = nullptr;
  gNtfsBootServices = nullptr;
  gNtfsHandleRecords = 0;
  gNtfsDriverBinding.ImageHandle = nullptr;
  gNtfsDriverBinding.DriverBindingHandle = nullptr;
}

// Fills the table header; the CRC is computed over HeaderSize bytes with the
// CRC field itself zero.
template <typename Table> void SealHeader(Table &T, UINT64 Signature, UINT32 Revision) {
  T.Hdr.Signature = Signature;
  T.Hdr.Revision = Revision;
  T.Hdr.HeaderSize = sizeof(Table);
  T.Hdr.CRC32 = 0;
  T.Hdr.Reserved = 0;
  T.Hdr.CRC32 = Crc32(&T, sizeof(Table));
}

}  // namespace

// Has external linkage, unlike gCurrent, so code outside this file can reach the state.
Firmware::Impl *gCurrentState = nullptr;

void EFIAPI NoFirmwareAlive() {
  std::fprintf(stderr, "simulated firmware: a boot service was called with no firmware alive\n");
  std::abort();
}

// The handle is compared with known records and never followed, so an arbitrary value gives
// nullptr. A record that is no longer Alive counts as unknown, though it stays in the list.
HandleRecord *Firmware::Impl::Find(EFI_HANDLE Handle) const {
  if (Handle == nullptr) {
    return nullptr;
  }
  for (const auto &Record : Handles) {
    if (Record.get() == Handle) {
      return Record->Alive ? Record.get() : nullptr;
    }
  }
  return nullptr;
}

// Returns nullptr for an unknown handle as well as for a missing protocol, so a caller that must
// tell them apart has to call Find.
ProtocolEntry *Firmware::Impl::FindEntry(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  HandleRecord *Record = Find(Handle);
  if (Record == nullptr) {
    return nullptr;
  }
  for (auto &Entry : Record->Protocols) {
    if (EfiGuidEqual(Entry.Guid, Guid)) {
      return &Entry;
    }
  }
  return nullptr;
}

void Firmware::Impl::Violation(const std::string &What) { Violations.push_back(What); }

Firmware::Firmware() : State_(std::make_unique<Impl>()) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "simulated firmware: only one Firmware may be alive at a time\n");
    std::abort();
  }
  gCurrent = this;
  gCurrentState = State_.get();
  ResetDriverGlobals();

  EFI_BOOT_SERVICES &Bs = State_->BootServices;
  InstallBootServices(Bs);
  InstallHandleServices(Bs);
  InstallDriverModelServices(Bs);
  InstallPoolServices(Bs);
  InstallTplServices(Bs);
  // Sealing comes after the services are installed, since a later change to the table would no
  // longer match its CRC.
  SealHeader(Bs, kBootServicesSignature, kSystemTableRevision);

  InitConsole(State_->Console);
  EFI_SYSTEM_TABLE &St = State_->SystemTable;
  St.FirmwareVendor = kFirmwareVendor;
  St.FirmwareRevision = kFirmwareRevision;
  // ConOut and StdErr share one console, so their text lands in one string in the order of the
  // calls.
  St.ConOut = &State_->Console.Protocol;
  St.StdErr = &State_->Console.Protocol;
  St.BootServices = &Bs;
  SealHeader(St, kSystemTableSignature, kSystemTableRevision);

  InitCollation(State_->Collation, kCollationLanguages);
  InitCollation(State_->Collation2, kCollation2Languages);
  // Both records are ready by now, but only the EFI 1.10 one is offered at the start.
  SetCollation(Collation::Efi110);
}

Firmware::~Firmware() {
  // Disks first: their destructors close image files.
  State_->Disks.clear();
  State_->RemovedDisks.clear();
  // Frees the pool blocks still listed, so memory the driver left allocated does not outlive the
  // firmware.
  for (auto &Block : State_->Blocks) {
    std::free(Block.first);
  }
  State_->Blocks.clear();
  ResetDriverGlobals();
  gCurrent = nullptr;
  gCurrentState = nullptr;
}

Firmware *Firmware::Current() { return gCurrent; }

Firmware::Impl *Firmware::State() const { return State_.get(); }

EFI_SYSTEM_TABLE *Firmware::SystemTable() { return &State_->SystemTable; }

EFI_BOOT_SERVICES *Firmware::BootServices() { return &State_->BootServices; }

EFI_TPL Firmware::CurrentTpl() const { return State_->Tpl; }

const std::vector<std::string> &Firmware::Violations() const { return State_->Violations; }

std::string Firmware::ConsoleText() const { return State_->ConsoleText; }

namespace {

// Installs Interface on a handle of its own when Present, else removes it.
void OfferProtocol(bool Present, EFI_HANDLE *Handle, const EFI_GUID *Guid, VOID *Interface) {
  // A null Handle stands for a protocol not on offer, so repeating the same choice does nothing.
  if (Present && *Handle == nullptr) {
    InstallOne(Handle, Guid, Interface);
  } else if (!Present && *Handle != nullptr) {
    // If the removal fails, Handle is kept and a later call can try again.
    if (!EFI_ERROR(UninstallOne(*Handle, Guid, Interface))) {
      *Handle = nullptr;
    }
  }
}

}  // namespace

void Firmware::SetCollation(Collation Which) {
  Impl &S = *State_;
  // Each protocol has its own handle and is set on its own: going from Efi110 to Unicode2 removes
  // the first and installs the second, and None removes whichever is there.
  OfferProtocol(Which == Collation::Efi110, &S.CollationHandle, &EFI_UNICODE_COLLATION_PROTOCOL_GUID, &S.Collation);
  OfferProtocol(Which == Collation::Unicode2, &S.Collation2Handle, &EFI_UNICODE_COLLATION2_PROTOCOL_GUID,
                &S.Collation2);
}

void Firmware::SetCollationPresent(bool Present) { SetCollation(Present ? Collation::Efi110 : Collation::None); }

}  // namespace sim
