// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// GetInfo: EFI_FILE_INFO of the handle, EFI_FILE_SYSTEM_INFO of its volume,
// and the volume label. Every record follows one size rule: a buffer that is
// too small gets EFI_BUFFER_TOO_SMALL and the needed size, and nothing is
// written into it. Records are assembled locally and copied out, since the
// caller's buffer need not be aligned.

#include "InfoRecord.h"
#include "NtfsLock.h"

namespace {

// Handle: a checked handle, under the lock. BufferSize/Buffer: the caller's
// buffer; BufferSize is set to the record's size. Returns EFI_SUCCESS,
// EFI_BUFFER_TOO_SMALL, or the handle's status when the medium was lost.
EFI_STATUS FillFileSystemInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  // The label is fetched once into a local copy, so the record's Size and
  // its label always agree even when the label was not cached.
  CHAR16 Label[NTFS_LABEL_UNITS];
  UINTN LabelSize = sizeof(Label);
  EFI_STATUS Status = NtfsGetVolumeLabel(Volume, &LabelSize, Label);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINTN Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + LabelSize;
  if (NtfsClaimBuffer(BufferSize, Needed) != EFI_SUCCESS) {
    return EFI_BUFFER_TOO_SMALL;
  }

  EFI_FILE_SYSTEM_INFO Info = {};
  Info.Size = Needed;
  Info.ReadOnly = Volume->ReadOnly;
  Info.VolumeSize = Volume->VolumeSize;
  Info.FreeSpace = 0;
  Info.BlockSize = Volume->ClusterSize;
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  NtfsCopyMem(Out, &Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  NtfsCopyMem(Out + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label, LabelSize);
  return EFI_SUCCESS;
}

}  // namespace

// This: the handle. InformationType: EFI_FILE_INFO_ID,
// EFI_FILE_SYSTEM_INFO_ID or EFI_FILE_SYSTEM_VOLUME_LABEL_ID.
// BufferSize/Buffer: the caller's buffer; BufferSize is set to the record's
// size. Returns EFI_INVALID_PARAMETER for a This that is not one of our
// handles, the handle check's status, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL,
// EFI_UNSUPPORTED for any other type, or the handle's new status when the
// medium was lost meanwhile.
EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer) {
  NtfsHandleGuard Guard(This);
  EFI_STATUS Status = Guard.Status();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  NTFS_FILE_HANDLE *Handle = Guard.Handle();
  NTFS_VOLUME *Volume = Handle->Node->Volume;
  if (EfiGuidEqual(*InformationType, EFI_FILE_INFO_ID)) {
    Status = NtfsFillNodeInfo(Handle, BufferSize, Buffer);
  } else if (EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_INFO_ID)) {
    Status = FillFileSystemInfo(Handle, BufferSize, Buffer);
  } else if (EfiGuidEqual(*InformationType, EFI_FILE_SYSTEM_VOLUME_LABEL_ID)) {
    Status = NtfsGetVolumeLabel(Volume, BufferSize, Buffer);
  } else {
    Status = EFI_UNSUPPORTED;
  }
  return NtfsFinishOperation(Volume, Status);
}
