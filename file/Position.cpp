// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// GetPosition and SetPosition. A file's position is a byte offset backed by
// a cluster cursor (CurrentLcn, ClusterOffset) into its runs; a directory's
// position counts the entries its listing has returned, and can only be
// reset to the start, which gives the listing's memory back.

#include "FileHandle.h"

// SetPosition's "end of file" request.
constexpr UINT64 NTFS_POSITION_END = 0xFFFFFFFFFFFFFFFFull;

// This: an open handle; Position: receives the read position of a file.
// Returns EFI_SUCCESS, the handle check's status, EFI_UNSUPPORTED on a
// directory, or EFI_INVALID_PARAMETER when Position is NULL. Takes no lock:
// it reads one value.
EFI_STATUS EFIAPI NtfsGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  NTFS_FILE_HANDLE *Handle = NtfsHandleFromFile(This);
  EFI_STATUS Status = NtfsCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NtfsNodeIsDirectory(Handle->Node)) {
    return EFI_UNSUPPORTED;
  }
  if (Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Position = Handle->Position;
  return EFI_SUCCESS;
}

// This: an open handle; Position: the new position (NTFS_POSITION_END for
// the end of a file). Returns NtfsSeek's status or the handle check's.
EFI_STATUS EFIAPI NtfsSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  NTFS_FILE_HANDLE *Handle = NtfsHandleFromFile(This);
  EFI_STATUS Status = NtfsCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsLock Lock;
  return NtfsSeek(Handle, Position);
}

// Points the cluster cursor of a file handle at Position (not 0), walking the
// node's runs from the start. A position past the last run leaves the cursor
// beyond that run; reads never go outside the runs. A position exactly at a
// run's end lands on the first cluster of the next run.
static EFI_STATUS NtfsSeekCluster(NTFS_FILE_HANDLE *Handle) {
  NTFS_NODE *Node = Handle->Node;
  UINT32 ClusterSize = Node->Volume->ClusterSize;
  UINT64 TargetVcn = Handle->Position / ClusterSize;
  const UINT8 *Cursor = Handle->RunCursor;
  const UINT8 *End = NtfsNodeRunsEnd(Node);
  UINT64 Length = 0;
  UINT64 Lcn = 0;
  EFI_STATUS Status = NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 RunStart = 0;
  UINT64 RunEnd = Length;
  UINT64 RunLcn = Lcn;
  while (RunEnd <= TargetVcn) {
    if (EFI_ERROR(NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE))) {
      break;  // the list has ended: stay with the last run
    }
    RunStart = RunEnd;
    RunEnd += Length;
    RunLcn = Lcn;
  }
  Handle->CurrentLcn = RunLcn + (TargetVcn - RunStart);
  Handle->ClusterOffset = static_cast<UINT32>(Handle->Position % ClusterSize);
  return EFI_SUCCESS;
}

// Handle: a checked handle; NewPosition: as for SetPosition. The work of
// SetPosition, under the lock. Returns EFI_SUCCESS, EFI_UNSUPPORTED for a
// non-zero position on a directory, or the decoder's status when a node with
// runs has none. Position keeps its new value even when the cursor cannot be
// placed.
EFI_STATUS NtfsSeek(NTFS_FILE_HANDLE *Handle, UINT64 NewPosition) {
  NTFS_NODE *Node = Handle->Node;
  if (NtfsNodeIsDirectory(Node) && NewPosition != 0) {
    return EFI_UNSUPPORTED;
  }
  Handle->Position = NewPosition == NTFS_POSITION_END ? Node->Entry.RealSize : NewPosition;
  if (NtfsNodeIsDirectory(Node)) {
    NtfsListingRelease(Handle);
    Handle->ListingEnded = 0;
  }

  if (Handle->Position == 0) {
    UINT64 StartLcn = 0;
    if (Node->IndexState == NTFS_INDEX_RUNS) {
      EFI_STATUS Status = NtfsFirstRunLcn(Node, &StartLcn);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Handle->CurrentLcn = StartLcn;
    Handle->ClusterOffset = 0;
    return EFI_SUCCESS;
  }
  if (Node->IndexState == NTFS_INDEX_RESIDENT) {
    return EFI_SUCCESS;  // resident data: no cursor to move
  }
  return NtfsSeekCluster(Handle);
}
