// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// GetPosition and SetPosition. A file's position is a byte offset; a
// directory's position counts the entries its listing has returned, and can
// only be reset to the start, which gives the listing's memory back.

#include "File.h"
#include "NtfsLock.h"

namespace {

// SetPosition's "end of file" request.
constexpr UINT64 NTFS_POSITION_END = 0xFFFFFFFFFFFFFFFFull;

}  // namespace

// This: an open handle; Position: receives the read position of a file.
// Returns EFI_SUCCESS, the handle check's status, EFI_UNSUPPORTED on a
// directory, or EFI_INVALID_PARAMETER when Position is NULL or This is not
// one of our handles.
EFI_STATUS EFIAPI NtfsGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  NtfsHandleGuard Guard(This);
  if (EFI_ERROR(Guard.Status())) {
    return Guard.Status();
  }
  NTFS_FILE_HANDLE *Handle = Guard.Handle();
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
// the end of a file). Returns NtfsSeek's status, the handle check's, or
// EFI_INVALID_PARAMETER when This is not one of our handles.
EFI_STATUS EFIAPI NtfsSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  NtfsHandleGuard Guard(This);
  if (EFI_ERROR(Guard.Status())) {
    return Guard.Status();
  }
  return NtfsSeek(Guard.Handle(), Position);
}

// Handle: a checked handle; NewPosition: as for SetPosition. The work of
// SetPosition, under the lock. Returns EFI_SUCCESS, or EFI_UNSUPPORTED for a
// non-zero position on a directory. A file's position may lie past its
// end; a Read there answers EFI_DEVICE_ERROR.
EFI_STATUS NtfsSeek(NTFS_FILE_HANDLE *Handle, UINT64 NewPosition) {
  NTFS_NODE *Node = Handle->Node;
  if (NtfsNodeIsDirectory(Node) && NewPosition != 0) {
    return EFI_UNSUPPORTED;
  }
  Handle->Position = NewPosition == NTFS_POSITION_END ? Node->Entry.RealSize : NewPosition;
  if (NtfsNodeIsDirectory(Node)) {
    NtfsListingRelease(&Handle->Listing);
    Handle->Listing.Ended = 0;
  }
  return EFI_SUCCESS;
}
