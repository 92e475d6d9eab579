// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The signatures that open MFT records and index blocks, as little-endian
// 32-bit words.

#pragma once

#include "NtfsDriver.h"

constexpr UINT32 NTFS_SIGNATURE_FILE = 0x454C4946;  // "FILE"
constexpr UINT32 NTFS_SIGNATURE_INDX = 0x58444E49;  // "INDX"
