// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Task priority levels and events. Raising below the current level or
// restoring above it is a fault of the caller and is recorded as a
// violation. A notify-signal event signalled while the level is at or
// above its notify level waits; RestoreTPL runs every waiting event whose
// level lies above the one restored, highest first, at its own level, as
// firmware dispatches them. A test can signal an event from inside the next
// RaiseTPL (AtNextRaise), the moment a timer interrupt would.

#include "SimInternal.h"

namespace sim {

namespace {

std::string Level(EFI_TPL Tpl) { return std::to_string(Tpl); }

SimEvent *FindEvent(EFI_EVENT Event) {
  for (const auto &Record : State().Events) {
    if (Record.get() == Event && !Record->Closed) {
      return Record.get();
    }
  }
  return nullptr;
}

// Runs the waiting notify-signal events above level Below, highest first.
[[gnu::noinline]] void EFIAPI Dispatch(EFI_TPL Below) {
  Firmware::Impl &S = State();
  for (;;) {
    SimEvent *Next = nullptr;
    for (const auto &Record : S.Events) {
      if (!Record->Closed && Record->Pending && Record->NotifyTpl > Below &&
          (Next == nullptr || Record->NotifyTpl > Next->NotifyTpl)) {
        Next = Record.get();
      }
    }
    if (Next == nullptr) {
      return;
    }
    Next->Pending = false;
    EFI_TPL Saved = S.Tpl;
    S.Tpl = Next->NotifyTpl;
    Next->Notify(Next, Next->Context);
    S.Tpl = Saved;
  }
}

// What the level services do but rarely, out of line and in the firmware's
// calling convention: every protocol call of the driver raises and
// restores the level, and a service that calls a function of the host's
// convention saves on each call the registers that convention may change.
[[gnu::noinline, gnu::cold]] void EFIAPI RaiseOutOfOrder(Firmware::Impl &S, EFI_TPL NewTpl, EFI_TPL Old) {
  if (NewTpl < Old) {
    S.Violation("RaiseTPL(" + Level(NewTpl) + ") below the current level " + Level(Old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    S.Violation("RaiseTPL(" + Level(NewTpl) + ") above TPL_HIGH_LEVEL");
  }
}

[[gnu::noinline, gnu::cold]] void EFIAPI RestoreOutOfOrder(Firmware::Impl &S, EFI_TPL OldTpl) {
  S.Violation("RestoreTPL(" + Level(OldTpl) + ") above the current level " + Level(S.Tpl));
}

[[gnu::noinline]] void EFIAPI RunNextRaise(Firmware::Impl &S) {
  std::function<void()> Action = std::move(S.AtNextRaise);
  S.AtNextRaise = nullptr;
  Action();
}

EFI_TPL EFIAPI SimRaiseTpl(EFI_TPL NewTpl) {
  Firmware::Impl &S = State();
  EFI_TPL Old = S.Tpl;
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    RaiseOutOfOrder(S, NewTpl, Old);
  }
  S.Tpl = NewTpl;
  if (S.AtNextRaise) {
    RunNextRaise(S);
  }
  return Old;
}

VOID EFIAPI SimRestoreTpl(EFI_TPL OldTpl) {
  Firmware::Impl &S = State();
  if (OldTpl > S.Tpl) {
    RestoreOutOfOrder(S, OldTpl);
  }
  if (!S.Events.empty()) {
    Dispatch(OldTpl);
  }
  S.Tpl = OldTpl;
}

EFI_STATUS EFIAPI SimCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  Firmware::Impl &S = State();
  if (Event == nullptr || (Type & ~EVT_NOTIFY_SIGNAL) != 0) {
    return Event == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  if ((Type & EVT_NOTIFY_SIGNAL) != 0 &&
      (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<SimEvent>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = NotifyFunction;
  Record->Context = NotifyContext;
  *Event = Record.get();
  S.Events.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimSignalEvent(EFI_EVENT Event) {
  SimEvent *Record = FindEvent(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Signals++;
  if ((Record->Type & EVT_NOTIFY_SIGNAL) == 0) {
    Record->Signalled = true;
    return EFI_SUCCESS;
  }
  Record->Pending = true;
  Dispatch(State().Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimCheckEvent(EFI_EVENT Event) {
  SimEvent *Record = FindEvent(Event);
  if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Record->Signalled) {
    return EFI_NOT_READY;
  }
  Record->Signalled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimCloseEvent(EFI_EVENT Event) {
  SimEvent *Record = FindEvent(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Closed = true;
  return EFI_SUCCESS;
}

}  // namespace

void InstallTplServices(EFI_BOOT_SERVICES &Table) {
  Table.RaiseTPL = SimRaiseTpl;
  Table.RestoreTPL = SimRestoreTpl;
  Table.CreateEvent = SimCreateEvent;
  Table.SignalEvent = SimSignalEvent;
  Table.CheckEvent = SimCheckEvent;
  Table.CloseEvent = SimCloseEvent;
}

UINT64 Firmware::SignalCount(EFI_EVENT Event) const {
  for (const auto &Record : State_->Events) {
    if (Record.get() == Event) {
      return Record->Signals;
    }
  }
  return 0;
}

void Firmware::AtNextRaise(std::function<void()> Action) { State_->AtNextRaise = std::move(Action); }

}  // namespace sim
