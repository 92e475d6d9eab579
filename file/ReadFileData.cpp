// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// File data, from the handle's position, through the node's unnamed $DATA
// stream: resident bytes copied from the copy taken at Open, data in
// clusters read straight from the device into the caller's buffer, one
// extent piece at a time, holes and the part past the initialized size as
// zeros without a device read; data behind a reparse point (a Compact OS
// file's bytes) through the node's reader.

#include "File.h"

// Handle: a checked file handle, under the lock, whose position lies below
// the file size with the request cut to end there. Buffer/BufferSize: the
// caller's buffer; BufferSize is set to the bytes read, and the position
// moves on by them, also when a later piece fails. Returns EFI_SUCCESS or
// the stream read's status.
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize) {
  if (*BufferSize == 0) {
    return EFI_SUCCESS;
  }
  NTFS_NODE *Node = Handle->Node;
  UINT32 Done = 0;
  UINT32 Length = static_cast<UINT32>(*BufferSize);
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  EFI_STATUS Status = Node->Reader != nullptr
                          ? NtfsReaderRead(Node->Volume, Node->Reader, Handle->Position, Length, Out, &Done)
                          : NtfsReadStream(Node->Volume, &Node->Data, Handle->Position, Length, Out, &Done,
                                           &Handle->ReadAhead);
  *BufferSize = Done;
  Handle->Position += Done;
  return Status;
}
