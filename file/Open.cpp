// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "File.h"
#include "NtfsLock.h"

namespace {

// The open modes EFI_FILE_PROTOCOL.Open accepts.
constexpr UINT64 NTFS_MODE_READ = EFI_FILE_MODE_READ;
constexpr UINT64 NTFS_MODE_READ_WRITE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 NTFS_MODE_CREATE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// Handle: a handle just made on a link's target; LinkName: the name of the
// link the caller's path ended in, which GetInfo then reports. Returns
// EFI_SUCCESS, or an allocation's status with the handle closed.
EFI_STATUS NameHandleByLink(NTFS_FILE_HANDLE *Handle, const CHAR16 *LinkName) {
  NTFS_VOLUME *Volume = Handle->Volume;
  UINT32 Units = 0;
  while (LinkName[Units] != 0) {
    Units++;
  }
  UINT32 Bytes = (Units + 1) * sizeof(CHAR16);
  EFI_STATUS Status = NtfsAllocate(Volume, Bytes, reinterpret_cast<VOID **>(&Handle->LinkName), FALSE);
  if (EFI_ERROR(Status)) {
    Handle->LinkName = nullptr;
    Handle->File.Close(&Handle->File);
    return Status;
  }
  NtfsCopyMem(Handle->LinkName, LinkName, Bytes);
  return EFI_SUCCESS;
}

// Handle: the handle Open was called on; Path: cursor into a writable copy
// of the file name; NewHandle: receives the handle on the target; OpenMode:
// for the new handle. Returns what the path walk returns, or the status of
// making or naming the handle.
EFI_STATUS OpenPath(NTFS_FILE_HANDLE *Handle, CHAR16 **Path, NTFS_FILE_HANDLE **NewHandle,
                        UINT64 OpenMode) {
  NtfsLinkWalk Walk;
  NTFS_NODE *Target = nullptr;
  EFI_STATUS Status = NtfsResolvePath(Handle->Node, Path, &Walk, &Target);
  if (!EFI_ERROR(Status)) {
    Status = NtfsCreateFileHandle(Target, NewHandle, OpenMode);
  }
  if (!EFI_ERROR(Status) && Walk.LastLinkName != nullptr) {
    Status = NameHandleByLink(*NewHandle, Walk.LastLinkName);
  }
  return Status;
}

}  // namespace

// EFI_FILE_PROTOCOL.Open. This: the handle the path is relative to;
// NewHandle: receives the new handle; FileName: the path; OpenMode: read,
// read-write or create; Attributes: only checked, nothing is created.
// Returns EFI_SUCCESS; EFI_INVALID_PARAMETER for another mode, a missing
// result pointer or a This that is not one of our handles; the handle check's status; EFI_WRITE_PROTECTED
// for a write mode; EFI_NOT_FOUND for a NULL name, unknown attribute bits
// or a path that does not resolve; EFI_OUT_OF_RESOURCES when the name cannot
// be copied; or the status of the path walk.
EFI_STATUS EFIAPI NtfsOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  if (OpenMode != NTFS_MODE_READ && OpenMode != NTFS_MODE_READ_WRITE && OpenMode != NTFS_MODE_CREATE) {
    return EFI_INVALID_PARAMETER;
  }
  if (NewHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NtfsHandleGuard Guard(This);
  EFI_STATUS Status = Guard.Status();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NTFS_FILE_HANDLE *Handle = Guard.Handle();
  if (Handle->Node->Volume->ReadOnly && (OpenMode & EFI_FILE_MODE_WRITE) != 0) {
    return EFI_WRITE_PROTECTED;
  }
  if (FileName == nullptr || (Attributes & ~EFI_FILE_VALID_ATTR) != 0) {
    return EFI_NOT_FOUND;
  }

  // The walk may overwrite a unit of the name, so it works on a copy.
  UINTN Units = 0;
  while (FileName[Units] != 0) {
    Units++;
  }
  UINTN Bytes = (Units + 1) * sizeof(CHAR16);
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  CHAR16 *Copy = nullptr;
  if (Bytes > NTFS_MAX_BLOCK_BYTES ||
      EFI_ERROR(NtfsAllocate(Volume, static_cast<UINT32>(Bytes), reinterpret_cast<VOID **>(&Copy), FALSE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  NtfsCopyMem(Copy, FileName, Bytes);

  CHAR16 *Cursor = Copy;
  NTFS_FILE_HANDLE *Opened = nullptr;
  Status = OpenPath(Handle, &Cursor, &Opened, OpenMode);
  NtfsFree(Volume, Copy);
  if (!EFI_ERROR(Status) && EFI_ERROR(Volume->MediaLost)) {
    // The handle would be cut off on the way out and never given to anyone.
    Opened->File.Close(&Opened->File);
  }
  Status = NtfsFinishOperation(Volume, Status);
  if (!EFI_ERROR(Status)) {
    *NewHandle = &Opened->File;
  }
  return Status;
}
