// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Run-list helpers shared by the handle operations (seek, read).

#pragma once

#include "NtfsDriver.h"

// The first byte past a node's run bytes. The list is held in a fixed
// buffer, so a list longer than the buffer is cut there and every walk over
// it is bounded by this end.
inline const UINT8 *NtfsNodeRunsEnd(const NTFS_NODE *Node) { return Node->Runs + NTFS_NODE_RUNS_BYTES; }

// Node: a node whose data or index blocks lie in runs. On success *Lcn is
// the first cluster of its first run. Returns EFI_SUCCESS, or the decoder's
// EFI_END_OF_FILE for an empty (or unreadably cut) run list.
EFI_STATUS NtfsFirstRunLcn(const NTFS_NODE *Node, UINT64 *Lcn);
