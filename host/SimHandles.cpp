// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The handle database: installing and removing protocol interfaces, finding
// them, and the open records of OpenProtocol and CloseProtocol with the
// driver model's rules (one BY_DRIVER holder per interface; EFI_ALREADY_STARTED
// for the agent that holds it, EFI_ACCESS_DENIED for any other).

#include <algorithm>
#include <cstring>

#include "SimInternal.h"

namespace sim {

namespace {

// Keeps a database of handles and answers the boot services that install, find, open and close
// protocol interfaces on them. The data nests: the state's Handles own the handle records, a
// record lists its protocol entries, and an entry lists its open records. Installing and removing
// end in InstallOne and UninstallOne, searches go through SelectHandles, and opens pass argument
// and conflict checks before RecordOpen notes them. Those open records then decide, through
// HoldsBy, whether an interface may be replaced or removed. Entry pointers from FindEntry point
// into a vector, so look them up again after a protocol is added to or removed from that handle.
bool HoldsBy(const ProtocolEntry &Entry, UINT32 Attributes) {
  for (const auto &Open : Entry.Opens) {
    if ((Open.Attributes & Attributes) != 0) {
      return true;
    }
  }
  return false;
}

// Adds one open to the record of the same agent, controller and attributes,
// or starts a new record.
void RecordOpen(ProtocolEntry &Entry, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  for (auto &Open : Entry.Opens) {
    if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
      Open.Count++;
      return;
    }
  }
  Entry.Opens.push_back({Agent, Controller, Attributes, 1});
}

// Checks the attribute combination and the handles it requires to be valid.
EFI_STATUS CheckOpenArguments(Firmware::Impl &S, EFI_HANDLE Handle, EFI_HANDLE Agent, EFI_HANDLE Controller,
                              UINT32 Attributes) {
  // The switch compares the whole value, not single bits, so a combination without its own case,
  // such as BY_DRIVER with GET_PROTOCOL, is invalid.
  switch (Attributes) {
  case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
  case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
  case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    // The three lookup modes accept whatever agent and controller they are given, since they hold
    // nothing.
    return EFI_SUCCESS;
  case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    // A child opens its parent's protocol, so the controller must be a different handle from the
    // one being opened. The agent and controller checks of the next case apply as well.
    if (Controller == Handle) {
      return EFI_INVALID_PARAMETER;
    }
    [[fallthrough]];
  case EFI_OPEN_PROTOCOL_BY_DRIVER:
  case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    if (S.Find(Agent) == nullptr || S.Find(Controller) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    // An exclusive open without BY_DRIVER needs a valid agent only; the controller is not looked
    // at.
    return S.Find(Agent) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  default:
    return EFI_INVALID_PARAMETER;
  }
}

// The driver-model conflicts of an open that holds the interface. Another
// agent's BY_DRIVER or EXCLUSIVE hold is not broken up: the simulation never
// disconnects a driver on its own.
EFI_STATUS CheckHolders(const ProtocolEntry &Entry, EFI_HANDLE Agent, UINT32 Attributes) {
  bool Exclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  bool ByDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  // SimOpenProtocol calls this only with BY_DRIVER or EXCLUSIVE set, and then the first record
  // carrying either bit settles the result. So an entry gains at most one such record through that
  // path, and the order of the records does not matter.
  for (const auto &Open : Entry.Opens) {
    bool OpenExclusive = (Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    bool OpenByDriver = (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    // Lookups and BY_CHILD_CONTROLLER opens never conflict here; they only matter to other checks
    // on the entry.
    if (!OpenExclusive && !OpenByDriver) {
      continue;
    }
    // The same agent must share a holding bit with its earlier open. An agent that has the
    // interface BY_DRIVER and asks for BY_DRIVER with EXCLUSIVE has already started it; if it asks
    // for EXCLUSIVE alone, no bit is shared and it falls through to the denial below.
    if (Open.Agent == Agent && (Open.Attributes & Attributes & kHoldingAttributes) != 0) {
      return EFI_ALREADY_STARTED;
    }
    if (OpenExclusive || (ByDriver && OpenByDriver) || Exclusive) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

// Opens an interface in a fixed order: arguments, handle, attribute rules, presence of the
// protocol, conflicts, and only then the record. A refused open therefore leaves the entry's
// records unchanged.
EFI_STATUS EFIAPI SimOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  Firmware::Impl &S = State();
  // Only TEST_PROTOCOL may omit the output pointer, because it never delivers an interface.
  if (Protocol == nullptr || (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
    return EFI_INVALID_PARAMETER;
  }
  // Cleared before the remaining checks, so that a failure, or a successful TEST_PROTOCOL, leaves
  // NULL instead of a stale pointer.
  if (Interface != nullptr) {
    *Interface = nullptr;
  }
  if (S.Find(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckOpenArguments(S, Handle, Agent, Controller, Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    Status = CheckHolders(*Entry, Agent, Attributes);
    // The agent already has this interface open, so it still receives the pointer along with the
    // error status; no second open is counted.
    if (Status == EFI_ALREADY_STARTED && Interface != nullptr) {
      *Interface = Entry->Interface;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = Entry->Interface;
  }
  // A test leaves no trace. Other successful opens are recorded, so a later CloseProtocol can find
  // them.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    RecordOpen(*Entry, Agent, Controller, Attributes);
  }
  return EFI_SUCCESS;
}

// Ends the opens of one agent for one controller. The attributes play no part in the match, and a
// record is dropped whole: one opened three times, with Count 3, is gone after a single close.
EFI_STATUS EFIAPI SimCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller) {
  Firmware::Impl &S = State();
  // A NULL controller is accepted, as lookups may have been opened with none; it then matches only
  // records whose controller is NULL.
  if (Protocol == nullptr || S.Find(Handle) == nullptr || S.Find(Agent) == nullptr ||
      (Controller != nullptr && S.Find(Controller) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto Matches = [&](const OpenRecord &Open) { return Open.Agent == Agent && Open.Controller == Controller; };
  auto Before = Entry->Opens.size();
  Entry->Opens.erase(std::remove_if(Entry->Opens.begin(), Entry->Opens.end(), Matches), Entry->Opens.end());
  // An unchanged size means nothing matched, which tells the caller that this agent and controller
  // had no open.
  return Entry->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Copies the open records into a pool block that the caller must release with FreePool. The copy
// does not follow later opens and closes.
EFI_STATUS EFIAPI SimOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  Firmware::Impl &S = State();
  if (Protocol == nullptr || Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Entries = Entry->Opens.size();
  VOID *Memory = nullptr;
  // At least one element is requested, so an interface with no opens still yields a real buffer to
  // free, with a count of 0.
  EFI_STATUS Status = SimAllocatePool(EfiBootServicesData,
                                      std::max<UINTN>(Entries, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                                      &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Memory);
  for (UINTN I = 0; I < Entries; I++) {
    const OpenRecord &Open = Entry->Opens[I];
    Out[I] = {Open.Agent, Open.Controller, Open.Attributes, Open.Count};
  }
  *Buffer = Out;
  *Count = Entries;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallOne(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SimUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  return UninstallOne(Handle, Protocol, Interface);
}

// Swaps the interface pointer in place. The entry keeps its sequence number and its lookup
// records, while an interface held by a driver, child or exclusive open is refused.
EFI_STATUS EFIAPI SimReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                VOID *NewInterface) {
  Firmware::Impl &S = State();
  if (Protocol == nullptr || S.Find(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  // The old pointer must match what is installed, so a caller with an outdated view cannot replace
  // someone else's interface.
  if (Entry == nullptr || Entry->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  if (HoldsBy(*Entry, kHoldingAttributes)) {
    return EFI_ACCESS_DENIED;
  }
  Entry->Interface = NewInterface;
  return EFI_SUCCESS;
}

struct Pair {
  // Points at the caller's GUID; the pair is only used during the call, and InstallOne copies the
  // value into the database.
  const EFI_GUID *Guid;
  VOID *Interface;
};

// Pairs (GUID pointer, interface) up to the terminating NULL GUID.
std::vector<Pair> TakePairs(__builtin_ms_va_list &Args) {
  std::vector<Pair> Pairs;
  for (;;) {
    // The GUID is read first because the list ends with a lone NULL that has no interface after
    // it. Without that terminator the loop would read past the arguments.
    const EFI_GUID *Guid = __builtin_va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) {
      return Pairs;
    }
    VOID *Interface = __builtin_va_arg(Args, VOID *);
    Pairs.push_back({Guid, Interface});
  }
}

// Compares GUID values, not addresses, as two pointers may lead to equal GUIDs. The checks before
// a multiple install or uninstall look at each pair alone, so a repeated GUID would pass them and
// then fail halfway.
bool HasDuplicates(const std::vector<Pair> &Pairs) {
  for (size_t I = 0; I < Pairs.size(); I++) {
    for (size_t J = I + 1; J < Pairs.size(); J++) {
      if (EfiGuidEqual(*Pairs[I].Guid, *Pairs[J].Guid)) {
        return true;
      }
    }
  }
  return false;
}

EFI_STATUS EFIAPI SimInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  // EFIAPI functions take their arguments in the Microsoft convention, so the list needs the
  // matching ms_va builtins instead of the host's va_list.
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<Pair> Pairs = TakePairs(Args);
  __builtin_ms_va_end(Args);

  Firmware::Impl &S = State();
  if (Handle == nullptr || Pairs.empty() || HasDuplicates(Pairs)) {
    return EFI_INVALID_PARAMETER;
  }
  // An existing handle is checked against all pairs before the first is installed, so a conflict
  // on the last pair leaves nothing behind. A NULL handle has no entries to conflict with.
  if (*Handle != nullptr) {
    if (S.Find(*Handle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &P : Pairs) {
      if (S.FindEntry(*Handle, *P.Guid) != nullptr) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // With a NULL handle, the first pass creates the record and stores its address in *Handle; later
  // passes find that handle and add to it, so all pairs land on one handle.
  for (const auto &P : Pairs) {
    EFI_STATUS Status = InstallOne(Handle, P.Guid, P.Interface);
    if (EFI_ERROR(Status)) {
      return Status;  // cannot happen after the checks above
    }
  }
  return EFI_SUCCESS;
}

// All or nothing: every pair is checked before any is removed.
EFI_STATUS EFIAPI SimUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<Pair> Pairs = TakePairs(Args);
  __builtin_ms_va_end(Args);

  Firmware::Impl &S = State();
  // Unlike the install, an empty list is not an error here: on a valid handle it removes nothing
  // and succeeds.
  if (S.Find(Handle) == nullptr || HasDuplicates(Pairs)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &P : Pairs) {
    ProtocolEntry *Entry = S.FindEntry(Handle, *P.Guid);
    // The same three conditions UninstallOne tests, but reported here as one status, whichever
    // pair or condition failed.
    if (Entry == nullptr || Entry->Interface != P.Interface || HoldsBy(*Entry, kHoldingAttributes)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The handle stays alive until its last entry goes, so it is still valid for each remaining
  // pair, and the results need no check.
  for (const auto &P : Pairs) {
    UninstallOne(Handle, P.Guid, P.Interface);
  }
  return EFI_SUCCESS;
}

// A plain lookup that adds no open record, so it shows up neither in OpenProtocolInformation nor
// in OpenCount.
EFI_STATUS EFIAPI SimHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  Firmware::Impl &S = State();
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (S.Find(Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

// The live handles a search selects, in creation order.
EFI_STATUS SelectHandles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, std::vector<EFI_HANDLE> *Out) {
  Firmware::Impl &S = State();
  if (Type == ByRegisterNotify) {
    return EFI_UNSUPPORTED;
  }
  // AllHandles ignores the protocol, which may then be NULL; ByProtocol requires one. Other search
  // types are rejected.
  if (Type != AllHandles && (Type != ByProtocol || Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &Record : S.Handles) {
    // Dead records stay in the list and must be skipped. The type is tested before the protocol is
    // dereferenced, which keeps a NULL protocol harmless for AllHandles.
    if (Record->Alive && (Type == AllHandles || S.FindEntry(Record.get(), *Protocol) != nullptr)) {
      Out->push_back(Record.get());
    }
  }
  // Success guarantees at least one handle, and SimLocateProtocol relies on that when it takes the
  // first.
  return Out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *, UINTN *BufferSize,
                                  EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = SelectHandles(Type, Protocol, &Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size is checked before the buffer pointer, so a caller can pass size 0 and a NULL buffer
  // to learn the size. Three handles of 8 bytes each report 24.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// Does the search and the allocation in one call; the caller owns the returned pool block. After
// the argument check, any failure leaves a count of 0 and a NULL buffer.
EFI_STATUS EFIAPI SimLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *,
                                        UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = SelectHandles(Type, Protocol, &Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Memory = nullptr;
  Status = SimAllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *Count = Found.size();
  return EFI_SUCCESS;
}

// Returns the interface from the earliest created handle that carries the protocol, which need not
// be the earliest installed interface. The registration argument is ignored.
EFI_STATUS EFIAPI SimLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = SelectHandles(ByProtocol, Protocol, &Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Interface = State().FindEntry(Found.front(), *Protocol)->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  Firmware::Impl &S = State();
  HandleRecord *Record = S.Find(Handle);
  if (Record == nullptr || Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Memory = nullptr;
  EFI_STATUS Status = SimAllocatePool(EfiBootServicesData, Record->Protocols.size() * sizeof(EFI_GUID *), &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Out = static_cast<EFI_GUID **>(Memory);
  for (size_t I = 0; I < Record->Protocols.size(); I++) {
    // The array belongs to the caller, but its elements are addresses inside the record's own
    // entries. They hold only until a protocol is installed on or removed from this handle.
    Out[I] = &Record->Protocols[I].Guid;
  }
  *Buffer = Out;
  *Count = Record->Protocols.size();
  return EFI_SUCCESS;
}

}  // namespace

// Adds one interface, creating a handle when *Handle is NULL. The arguments are checked before
// anything changes, and a handle can carry a given GUID only once.
EFI_STATUS InstallOne(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface) {
  Firmware::Impl &S = State();
  if (Handle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = nullptr;
  if (*Handle == nullptr) {
    // Records are held by unique_ptr, so growth of the list never moves them and their addresses
    // can serve as handles.
    S.Handles.push_back(std::make_unique<HandleRecord>());
    Record = S.Handles.back().get();
  } else {
    Record = S.Find(*Handle);
    if (Record == nullptr || S.FindEntry(*Handle, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The GUID is copied, the interface pointer is stored as given, and the entry starts without
  // opens. Sequence numbers start at 1 and are not reused after a removal.
  Record->Protocols.push_back({*Protocol, Interface, S.NextSequence++, {}});
  *Handle = Record;
  return EFI_SUCCESS;
}

// Lookup records (GET_PROTOCOL and the like) go with the interface; a held
// interface is refused. A handle whose last interface goes away dies.
EFI_STATUS UninstallOne(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  Firmware::Impl &S = State();
  HandleRecord *Record = S.Find(Handle);
  if (Record == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *Entry = S.FindEntry(Handle, *Protocol);
  // The interface must match as well as the GUID, so a caller can only remove the interface it
  // names.
  if (Entry == nullptr || Entry->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  if (HoldsBy(*Entry, kHoldingAttributes)) {
    return EFI_ACCESS_DENIED;
  }
  // Subtracting the start of the vector turns the entry pointer into an index: the third entry
  // gives 2. Erasing shifts the later entries down, so Entry must not be used afterwards.
  Record->Protocols.erase(Record->Protocols.begin() + (Entry - Record->Protocols.data()));
  if (Record->Protocols.empty()) {
    // The record is only marked, not freed; its address therefore cannot be given to a new handle
    // while old copies are still around.
    Record->Alive = false;
  }
  return EFI_SUCCESS;
}

void InstallHandleServices(EFI_BOOT_SERVICES &Table) {
  Table.InstallProtocolInterface = SimInstallProtocolInterface;
  Table.ReinstallProtocolInterface = SimReinstallProtocolInterface;
  Table.UninstallProtocolInterface = SimUninstallProtocolInterface;
  Table.HandleProtocol = SimHandleProtocol;
  Table.LocateHandle = SimLocateHandle;
  Table.OpenProtocol = SimOpenProtocol;
  Table.CloseProtocol = SimCloseProtocol;
  Table.OpenProtocolInformation = SimOpenProtocolInformation;
  Table.ProtocolsPerHandle = SimProtocolsPerHandle;
  Table.LocateHandleBuffer = SimLocateHandleBuffer;
  Table.LocateProtocol = SimLocateProtocol;
  Table.InstallMultipleProtocolInterfaces = SimInstallMultipleProtocolInterfaces;
  Table.UninstallMultipleProtocolInterfaces = SimUninstallMultipleProtocolInterfaces;
}

// ---- Direct access for tests -----------------------------------------------

EFI_STATUS Firmware::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  return InstallOne(Handle, &Protocol, Interface);
}

EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  return UninstallOne(Handle, &Protocol, Interface);
}

// NULL stands both for a protocol that is absent and for one installed with a NULL interface.
VOID *Firmware::FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  ProtocolEntry *Entry = State_->FindEntry(Handle, Protocol);
  return Entry == nullptr ? nullptr : Entry->Interface;
}

UINTN Firmware::OpenCount(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes) const {
  ProtocolEntry *Entry = State_->FindEntry(Handle, Protocol);
  UINTN Count = 0;
  if (Entry != nullptr) {
    for (const auto &Open : Entry->Opens) {
      // Any shared bit counts, so asking for BY_DRIVER also includes opens made BY_DRIVER with
      // EXCLUSIVE. Counts add up across controllers: records of 2 and 1 give 3.
      if (Open.Agent == Agent && (Open.Attributes & Attributes) != 0) {
        Count += Open.Count;
      }
    }
  }
  return Count;
}

// Searches the entries of all live handles for a driver, exclusive or child open by this agent.
// Plain lookups do not count, so an agent that only called GET_PROTOCOL yields false.
bool Firmware::AgentHoldsAnything(EFI_HANDLE Agent) const {
  for (const auto &Record : State_->Handles) {
    if (!Record->Alive) {
      continue;
    }
    for (const auto &Entry : Record->Protocols) {
      for (const auto &Open : Entry.Opens) {
        if (Open.Agent == Agent && (Open.Attributes & kHoldingAttributes) != 0) {
          return true;
        }
      }
    }
  }
  return false;
}

// Gives the live handles in creation order, and an empty vector when there are none, where
// SelectHandles would report EFI_NOT_FOUND.
std::vector<EFI_HANDLE> Firmware::AllHandles() const {
  std::vector<EFI_HANDLE> Out;
  for (const auto &Record : State_->Handles) {
    if (Record->Alive) {
      Out.push_back(Record.get());
    }
  }
  return Out;
}

}  // namespace sim
