// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Creating and checking EFI_FILE_PROTOCOL handles.

#include "File.h"

namespace {

// OpenCount is 16 bits wide; a node counted past it would wrap to 0 and
// could be released under its open handles.
constexpr UINT16 NTFS_OPEN_COUNT_MAX = 0xFFFF;

void FillFileProtocol(EFI_FILE_PROTOCOL *File) {
  EFI_STATUS(EFIAPI * Write)(EFI_FILE_PROTOCOL *, UINTN *, VOID *) = NtfsWriteProtected;
  EFI_STATUS(EFIAPI * SetInfo)(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, VOID *) = NtfsWriteProtected;
  File->Revision = EFI_FILE_PROTOCOL_REVISION2;
  File->Open = NtfsOpen;
  File->Close = NtfsClose;
  File->Delete = NtfsDelete;
  File->Read = NtfsRead;
  File->Write = Write;
  File->GetPosition = NtfsGetPosition;
  File->SetPosition = NtfsSetPosition;
  File->GetInfo = NtfsGetInfo;
  File->SetInfo = SetInfo;
  File->Flush = NtfsFlush;
  File->OpenEx = NtfsOpenEx;
  File->ReadEx = NtfsReadEx;
  File->WriteEx = NtfsWriteExProtected;
  File->FlushEx = NtfsFlushEx;
}

}  // namespace

// Node: the file or directory the handle shows; Handle: receives the new
// handle; OpenMode: the mode it was opened with. The handle is counted in
// the node's OpenCount and linked on the volume's OpenFiles.
// Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES (no memory, or the node already
// has as many handles as OpenCount can count).
EFI_STATUS NtfsCreateFileHandle(NTFS_NODE *Node, NTFS_FILE_HANDLE **Handle, UINT64 OpenMode) {
  NTFS_VOLUME *Volume = Node->Volume;
  if (Node->OpenCount == NTFS_OPEN_COUNT_MAX) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Memory = nullptr;
  if (EFI_ERROR(NtfsAllocateChunks(Volume, sizeof(NTFS_FILE_HANDLE), &Memory, TRUE))) {
    return EFI_OUT_OF_RESOURCES;
  }

  NTFS_FILE_HANDLE *Created = static_cast<NTFS_FILE_HANDLE *>(Memory);
  FillFileProtocol(&Created->File);
  Created->Signature = NTFS_FILE_HANDLE_SIGNATURE;
  Created->Status = EFI_SUCCESS;
  Created->Node = Node;
  Created->OpenMode = OpenMode;
  Created->Position = 0;
  Created->Volume = Volume;

  Node->OpenCount++;
  NtfsNoteNodeUse(Node);
  Volume->HandleRecords++;
  gNtfsHandleRecords++;
  NtfsHandleList(&Volume->OpenFiles).Append(Created);
  *Handle = Created;
  return EFI_SUCCESS;
}

// Handle: a handle given out by this driver. Returns EFI_SUCCESS when it may
// be used; otherwise the reason it was cut off (its own Status), EFI_NOT_FOUND
// for a handle without a node, or the volume's error status.
EFI_STATUS NtfsCheckHandle(NTFS_FILE_HANDLE *Handle) {
  if (Handle->Status != EFI_SUCCESS) {
    return Handle->Status;
  }
  NTFS_NODE *Node = Handle->Node;
  if (Node == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS VolumeStatus = Node->Volume->Status;
  if (EFI_ERROR(VolumeStatus)) {
    return VolumeStatus;
  }
  return EFI_SUCCESS;
}
