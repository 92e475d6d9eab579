// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Helpers shared by the volume operations.

#pragma once

#include "Volume.h"

// The record buffer the geometry in force needs: two clusters (an index
// piece, a record that straddles clusters), two MFT records, and never less
// than NTFS_RECORD_BUFFER_MIN bytes.
UINT32 NtfsRecordBufferBytes(const NTFS_VOLUME *Volume);
