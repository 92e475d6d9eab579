// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the handle operations.

#pragma once

#include "NtfsDriver.h"
