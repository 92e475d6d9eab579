// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read: file bytes from the handle's position, or on a directory the next
// entry of its listing as one EFI_FILE_INFO record.

#include "NtfsDriver.h"

namespace {

// A request size is held in 32 bits.
constexpr UINTN NTFS_MAX_READ_BYTES = 0xFFFFFFFF;

// Handle: a checked directory handle, under the lock. Returns the entry whose
// Ordinal is the position, then moves the position on; past the last entry
// returns 0 bytes. EFI_BUFFER_TOO_SMALL (with the needed size) leaves the
// position alone, so the same entry comes again. An entry left out when it
// is listed (a link not followed) is passed over. An enumeration failure is
// returned.
EFI_STATUS ReadDirectory(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  NTFS_NODE *Node = Handle->Node;
  for (;;) {
    // The entry list may have been trimmed since the last Read (or by the
    // walk to a link's target); ordinals are given afresh from 0 at every
    // load, so the listing resumes where it was.
    if (NtfsEntryList(&Node->Entries).Empty()) {
      EFI_STATUS Status = NtfsLoadDirectory(Node);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    NTFS_DIR_ENTRY *Wanted = nullptr;
    for (NTFS_DIR_ENTRY *Entry : NtfsEntryList(&Node->Entries)) {
      if (Entry->Ordinal == static_cast<UINT32>(Handle->Position)) {
        Wanted = Entry;
        break;
      }
    }
    if (Wanted == nullptr) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    UINTN Size = *BufferSize;
    EFI_STATUS Status = NtfsFillListedInfo(Node, Wanted, &Size, Buffer);
    if (Status == EFI_NOT_FOUND) {
      Handle->Position++;
      continue;
    }
    *BufferSize = Size;
    if (!EFI_ERROR(Status)) {
      Handle->Position++;
    }
    return Status;
  }
}

// Handle: a checked file handle, under the lock. Returns 0 bytes and
// EFI_SUCCESS at the end of the file, EFI_DEVICE_ERROR past it, else what
// NtfsReadFileData returns for the request cut at the end of the file.
EFI_STATUS ReadFile(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  UINT64 FileSize = Handle->Node->Entry.RealSize;
  UINT64 Position = Handle->Position;
  if (Position >= FileSize) {
    *BufferSize = 0;
    return Position == FileSize ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  if (*BufferSize > FileSize - Position) {
    *BufferSize = static_cast<UINTN>(FileSize - Position);
  }
  return NtfsReadFileData(Handle, Buffer, BufferSize);
}

}  // namespace

// This: the handle. BufferSize: in, the bytes at Buffer (at most
// 0xFFFFFFFF); out, the bytes placed in Buffer, or for a directory entry the
// size its record needs. Returns EFI_INVALID_PARAMETER for a larger request
// (tested before anything else), the handle check's status, or the status of
// the directory or file read.
EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (*BufferSize > NTFS_MAX_READ_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  NTFS_FILE_HANDLE *Handle = NtfsHandleFromFile(This);
  EFI_STATUS Status = NtfsCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NtfsLock Lock;
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  if (NtfsNodeIsDirectory(Handle->Node)) {
    return NtfsFinishOperation(Volume, ReadDirectory(Handle, BufferSize, Buffer));
  }
  return NtfsFinishOperation(Volume, ReadFile(Handle, BufferSize, Buffer));
}
