// SPDX-License-Identifier: BSD-2-Clause-Patent

#pragma once

#include "Arguments.h"
#include "Session.h"

namespace korrin {

// Runs the command of Args on an open session; returns the exit status.
int RunCommand(const Session &Volume, const Arguments &Args);

}  // namespace korrin
