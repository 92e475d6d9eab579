// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Dropping everything learnt from a medium: after a media change or removal,
// and when the driver stops managing the controller. The volume record, its
// geometry, record buffer, cache memory and private pool stay; the next
// OpenVolume mounts again from sector 0.

#include "File.h"

namespace {

// Handles cannot be taken from their holders: each is cut off from the
// volume and answers Status from now on. Its memory stays where it is; what
// its listing held goes back.
void CutOffHandles(NTFS_VOLUME *Volume, EFI_STATUS Status) {
  NtfsHandleList Handles(&Volume->OpenFiles);
  for (NTFS_FILE_HANDLE *Handle : Handles) {
    NtfsListingRelease(&Handle->Listing);
    Handle->Status = Status;
    Handle->Node = nullptr;
    Handles.Unlink(Handle);
  }
}

// Releasing a node unlinks it from its parent's Children, so the parent must
// still be live. Nodes is in creation order and a parent is always created
// before its children, so walking it from the newest node meets that.
void ReleaseAllNodes(NTFS_VOLUME *Volume) {
  NtfsNodeList Nodes(&Volume->Nodes);
  NTFS_NODE *Node = Nodes.Last();
  while (Node != nullptr) {
    NTFS_NODE *Previous = NtfsNodeList::Prev(Node);
    Node->OpenCount = 0;
    if (Node->IsRoot) {
      Volume->Root = nullptr;
    }
    NtfsReleaseNode(Node);
    Node = Previous;
  }
}

}  // namespace

// Volume: the volume to drop; Status: the reason handles and the volume
// report from now on (EFI_NO_MEDIA, EFI_MEDIA_CHANGED, a failed probe's
// status). Runs inside the caller's locked section, at the exit of a
// protocol operation or where nothing of the volume is held. Calling it
// again changes nothing further. Always returns EFI_SUCCESS.
EFI_STATUS NtfsInvalidateVolume(NTFS_VOLUME *Volume, EFI_STATUS Status) {
  CutOffHandles(Volume, Status);
  ReleaseAllNodes(Volume);
  NtfsCloseStream(Volume, &Volume->Mft);
  Volume->MediaLost = EFI_SUCCESS;

  Volume->Status = Status;
  Volume->LabelValid = 0;
  NtfsFreeUpCase(Volume);
  if (Volume->ControllerName != nullptr) {
    gNtfsBootServices->FreePool(Volume->ControllerName);
    Volume->ControllerName = nullptr;
  }
  NtfsEmptyCacheBlocks(Volume);
  NtfsReleaseReadWindows(Volume);
  return EFI_SUCCESS;
}

// Volume: the volume the operation worked on; Status: what it would return.
EFI_STATUS NtfsFinishOperation(NTFS_VOLUME *Volume, EFI_STATUS Status) {
  EFI_STATUS Lost = Volume->MediaLost;
  if (!EFI_ERROR(Lost)) {
    return Status;
  }
  NtfsInvalidateVolume(Volume, Lost);
  return Lost;
}
