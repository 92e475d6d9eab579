// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Task priority levels. There are no events to dispatch, so the level is
// only tracked; raising below the current level or restoring above it is a
// fault of the caller and is recorded as a violation.

#include "SimInternal.h"

namespace sim {

namespace {

std::string Level(EFI_TPL Tpl) { return std::to_string(Tpl); }

EFI_TPL EFIAPI SimRaiseTpl(EFI_TPL NewTpl) {
  Firmware::Impl &S = State();
  EFI_TPL Old = S.Tpl;
  if (NewTpl < Old) {
    S.Violation("RaiseTPL(" + Level(NewTpl) + ") below the current level " + Level(Old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    S.Violation("RaiseTPL(" + Level(NewTpl) + ") above TPL_HIGH_LEVEL");
  }
  S.Tpl = NewTpl;
  return Old;
}

VOID EFIAPI SimRestoreTpl(EFI_TPL OldTpl) {
  Firmware::Impl &S = State();
  if (OldTpl > S.Tpl) {
    S.Violation("RestoreTPL(" + Level(OldTpl) + ") above the current level " + Level(S.Tpl));
  }
  S.Tpl = OldTpl;
}

}  // namespace

void InstallTplServices(EFI_BOOT_SERVICES &Table) {
  Table.RaiseTPL = SimRaiseTpl;
  Table.RestoreTPL = SimRestoreTpl;
}

}  // namespace sim
