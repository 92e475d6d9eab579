// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The walk the fault sweep repeats: what a boot manager does with a volume,
// through the protocols only. Every call's outcome (its status and a hash
// of what it returned) is kept under a key that names the call and the
// path it was made on, so two walks of one volume compare key by key
// whatever the driver does inside.

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "SimFirmware.h"

namespace faultsweep {

struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Hash = 0;
  bool operator==(const Outcome &Other) const { return Status == Other.Status && Hash == Other.Hash; }
};

// Keys: "openvolume", "info:<kind>:<path>", "list:<path>", "open:<path>",
// "read:<path>", "close:<path>", and the same with a "reopen:" prefix for
// the second OpenVolume. Paths are UTF-8, '/' separated, "/" the root.
using Trace = std::map<std::string, Outcome>;

// One OpenVolume and the whole walk: every GetInfo kind of the root, every
// listing, every Open, every GetInfo kind of what it opened, every file read
// whole in 1 MiB pieces, every Close; then a second OpenVolume (on removable
// media the medium check) with the GetInfo kinds of its root. The first root
// handle is left open in *KeptRoot when that is given (nullptr when
// OpenVolume failed), else closed.
void WalkVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, Trace *Out, EFI_FILE_PROTOCOL **KeptRoot = nullptr);

// The simple file system on Controller, or nullptr.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystemOn(sim::Firmware &Fw, EFI_HANDLE Controller);

}  // namespace faultsweep
