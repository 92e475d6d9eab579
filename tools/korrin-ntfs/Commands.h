// SPDX-License-Identifier: BSD-2-Clause-Patent

#pragma once

#include "Arguments.h"
#include "Session.h"

namespace korrin {

// Runs the command of Args on an open session (partitions needs none);
// returns the exit status.
int RunCommand(const Session &Volume, const Arguments &Args);

// The root's metadata files ($MFT, $Extend, ...): their names start with '$'.
bool IsMetadataName(const std::u16string &Name);

// extract, in Extract.cpp.
int Extract(const Session &Volume, const Arguments &Args);

}  // namespace korrin
