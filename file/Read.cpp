// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read: file bytes from the handle's position, or on a directory the next
// entry of its listing as one EFI_FILE_INFO record.

#include "File.h"
#include "NtfsLock.h"

namespace {

// A request size is held in 32 bits.
constexpr UINTN NTFS_MAX_READ_BYTES = 0xFFFFFFFF;

// Every directory but the root lists "." (itself) and ".." (its parent)
// first, as a FAT directory holds them; clients such as the Shell rely on
// them to tell an empty directory from a missing one. The position counts
// them as entries. Index entries of those names stay left out.
constexpr UINT64 NTFS_DOT_ENTRIES = 2;
constexpr CHAR16 NTFS_DOT_NAME[] = u".";
constexpr CHAR16 NTFS_DOT_DOT_NAME[] = u"..";

// The node Open of ".." reaches from Directory, or nullptr at the root.
NTFS_NODE *DotDotNode(NTFS_NODE *Directory) {
  if (Directory->IsRoot || Directory == Directory->Volume->Root) {
    return nullptr;
  }
  return Directory->Parent;
}

// Handle: a checked directory handle below the root, under the lock, at
// position 0 or 1. Returns "." or ".." as for an entry of the listing.
EFI_STATUS ReadDotEntry(NTFS_FILE_HANDLE *Handle, NTFS_NODE *Parent, UINTN *BufferSize, VOID *Buffer) {
  bool Up = Handle->Position == 1;
  EFI_STATUS Status =
      NtfsFillDotInfo(Up ? Parent : Handle->Node, Up ? NTFS_DOT_DOT_NAME : NTFS_DOT_NAME, BufferSize, Buffer);
  if (!EFI_ERROR(Status)) {
    Handle->Position++;
  }
  return Status;
}

// Handle: a checked directory handle, under the lock. Returns "." and ".."
// first below the root, then the entry at the handle's cursor, then moves
// the cursor and the position (the count of entries returned) on; past the
// last entry returns 0 bytes.
// EFI_BUFFER_TOO_SMALL (with the needed size) leaves the cursor alone, so
// the same entry comes again. An entry left out when it is listed (a link
// not followed) is passed over. A failed read of the index is returned.
EFI_STATUS ReadDirectory(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  NTFS_NODE *Parent = DotDotNode(Handle->Node);
  if (Parent != nullptr && Handle->Position < NTFS_DOT_ENTRIES) {
    return ReadDotEntry(Handle, Parent, BufferSize, Buffer);
  }
  CHAR16 Name[NTFS_MAX_NAME_LENGTH + 1];
  NTFS_DIR_ENTRY Entry;
  Entry.Name = Name;
  for (;;) {
    BOOLEAN Found = FALSE;
    EFI_STATUS Status = NtfsListingPeek(Handle->Node, &Handle->Listing, &Entry, &Found);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!Found) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    UINTN Size = *BufferSize;
    BOOLEAN LeftOut = FALSE;
    Status = NtfsFillListedInfo(Handle->Node, &Entry, &Size, Buffer, &LeftOut);
    if (!EFI_ERROR(Status) && LeftOut) {
      NtfsListingAdvance(&Handle->Listing);
      continue;
    }
    *BufferSize = Size;
    if (!EFI_ERROR(Status)) {
      NtfsListingAdvance(&Handle->Listing);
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
// size its record needs. Returns EFI_INVALID_PARAMETER for a NULL
// BufferSize or a larger request (tested before anything else) or a This
// that is not one of our handles, the handle check's status, or the status
// of the directory or file read.
EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr || *BufferSize > NTFS_MAX_READ_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  NtfsHandleGuard Guard(This);
  if (EFI_ERROR(Guard.Status())) {
    return Guard.Status();
  }
  NTFS_FILE_HANDLE *Handle = Guard.Handle();
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  if (NtfsNodeIsDirectory(Handle->Node)) {
    return NtfsFinishOperation(Volume, ReadDirectory(Handle, BufferSize, Buffer));
  }
  return NtfsFinishOperation(Volume, ReadFile(Handle, BufferSize, Buffer));
}
