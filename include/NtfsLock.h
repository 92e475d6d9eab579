// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver lock. Boot services run on one processor without threads, so
// the only exclusion is the task priority level: raising it to at least
// TPL_CALLBACK keeps timer callbacks (and whatever file-system calls they
// might make) out of an operation that reads or changes a volume.

#pragma once

#include "NtfsVolume.h"

// Returns TPL_CALLBACK, or the caller's current level when that is higher,
// so taking the lock never lowers the level. UEFI has no call that reads the
// level; raising to the top and restoring at once reveals it.
inline EFI_TPL NtfsLockTpl() {
  EFI_TPL Current = gNtfsBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gNtfsBootServices->RestoreTPL(Current);
  return Current > TPL_CALLBACK ? Current : TPL_CALLBACK;
}

// The driver lock as a scope: raises the TPL on construction and restores
// the previous level on destruction.
class NtfsLock {
public:
  NtfsLock() : OldTpl_(gNtfsBootServices->RaiseTPL(NtfsLockTpl())) {}
  ~NtfsLock() { gNtfsBootServices->RestoreTPL(OldTpl_); }
  NtfsLock(const NtfsLock &) = delete;
  NtfsLock &operator=(const NtfsLock &) = delete;

private:
  EFI_TPL OldTpl_;
};
