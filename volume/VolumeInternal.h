// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the volume operations.

#pragma once

#include "NtfsDriver.h"

// Empties every cluster-cache block (FirstByte = EndByte = 0 matches no
// lookup); each keeps its place in CacheBlocks, its class and its buffer.
void NtfsEmptyCacheBlocks(NTFS_VOLUME *Volume);
