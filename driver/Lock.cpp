// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "NtfsDriver.h"

// Placeholder until implemented.
EFI_TPL NtfsLockTpl() { return TPL_CALLBACK; }
NtfsLock::NtfsLock() : OldTpl_(0) { (void)OldTpl_; }
NtfsLock::~NtfsLock() {}
