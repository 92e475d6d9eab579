// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The decompressors' unit functions start on a cache line. Their inner
// loops are a few dozen bytes; where a build happens to place them across
// instruction-fetch boundaries the same instructions ran up to 16 % slower
// (LZNT1 moved by 16 bytes between two builds of unrelated changes).
// Aligned, every build runs them alike.

#pragma once

#define NTFS_HOT_FUNCTION __attribute__((aligned(64)))
