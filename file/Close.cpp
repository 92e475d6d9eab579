// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Close and Delete, and the release of nodes nothing refers to once the
// volume holds many.

#include "File.h"
#include "NtfsLock.h"

namespace {

// Handle: an open handle, or one cut off by invalidation or Stop. Gives
// back its listing and frees the handle; an open one is unlinked first, the
// idle nodes are released when the volume holds more than
// NTFS_IDLE_NODE_LIMIT, and only then is the node's OpenCount lowered, so
// the closed node survives its own clean-up; a node left without handles
// gives back its streams. The last handle of a stopped volume takes the
// volume's remaining memory with it.
void CloseHandle(NTFS_FILE_HANDLE *Handle) {
  NtfsLock Lock;
  NTFS_VOLUME *Volume = Handle->Volume;
  NTFS_NODE *Node = Handle->Node;
  NtfsListingRelease(&Handle->Listing);
  NtfsReadAheadRelease(Volume, &Handle->ReadAhead);
  if (Node != nullptr) {
    NtfsHandleList(&Volume->OpenFiles).Unlink(Handle);
  }
  if (Handle->LinkName != nullptr) {
    NtfsFree(Volume, Handle->LinkName);
  }
  Handle->Signature = 0;
  NtfsFree(Volume, Handle);
  Volume->HandleRecords--;
  gNtfsHandleRecords--;
  if (Volume->Stopped) {
    if (Volume->HandleRecords == 0) {
      NtfsFreeVolume(Volume);
    }
    return;
  }
  if (Node == nullptr) {
    return;
  }

  if (Volume->Nodes.Count > NTFS_IDLE_NODE_LIMIT) {
    NtfsReleaseIdleNodes(Volume);
  }
  if (--Node->OpenCount == 0) {
    NtfsDropNodeStreams(Node);
    NtfsNoteNodeUse(Node);
  }
}

}  // namespace

// This: the handle to close. Returns EFI_SUCCESS, also for a handle cut
// off, or EFI_INVALID_PARAMETER for a This that is not one of our handles
// (nothing is done).
EFI_STATUS EFIAPI NtfsClose(EFI_FILE_PROTOCOL *This) {
  NTFS_FILE_HANDLE *Handle = NtfsHandleFromFile(This);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CloseHandle(Handle);
  return EFI_SUCCESS;
}

// This: the handle to close. The volume is read-only, so the file stays;
// the handle is closed as by Close. Returns EFI_WARN_DELETE_FAILURE, or
// EFI_INVALID_PARAMETER as Close does.
EFI_STATUS EFIAPI NtfsDelete(EFI_FILE_PROTOCOL *This) {
  NTFS_FILE_HANDLE *Handle = NtfsHandleFromFile(This);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CloseHandle(Handle);
  return EFI_WARN_DELETE_FAILURE;
}
