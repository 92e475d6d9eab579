// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// EFI_FILE_INFO of a node or a listed directory entry. A listed entry's facts
// come from the $FILE_NAME key kept in its index entry, not from the file's
// own MFT record: a directory listing then costs no record reads. A node's
// head was brought up to date from its record when it was opened: the sizes
// of its $DATA, the times of its $STANDARD_INFORMATION.

#include "InfoRecord.h"

namespace {

// Size counts the fixed part, the name and its terminator.
UINTN FileInfoSize(UINTN NameUnits) { return SIZE_OF_EFI_FILE_INFO + (NameUnits + 1) * sizeof(CHAR16); }

// Head: the entry head to report. Name: its name (nullptr: empty).
// IsRoot: the record describes the root directory. BufferSize: in, the
// bytes at Buffer; out, the record's size. Returns EFI_SUCCESS, or
// EFI_BUFFER_TOO_SMALL with nothing written.
EFI_STATUS FillFileInfo(const NTFS_ENTRY_HEAD *Head, const CHAR16 *Name, bool IsRoot, UINTN *BufferSize,
                        VOID *Buffer) {
  UINTN NameUnits = NtfsStringUnits(Name, NTFS_MAX_NAME_UNITS);
  UINTN Needed = FileInfoSize(NameUnits);
  if (NtfsClaimBuffer(BufferSize, Needed) != EFI_SUCCESS) {
    return EFI_BUFFER_TOO_SMALL;
  }

  EFI_FILE_INFO Info = {};
  Info.Size = Needed;
  Info.FileSize = Head->RealSize;
  Info.PhysicalSize = Head->AllocatedSize;
  // A file that was never changed after it was made carries one time three
  // times: it is converted once.
  NtfsTimeToEfiTime(&Info.CreateTime, Head->CreationTime);
  if (Head->AccessTime == Head->CreationTime) {
    Info.LastAccessTime = Info.CreateTime;
  } else {
    NtfsTimeToEfiTime(&Info.LastAccessTime, Head->AccessTime);
  }
  if (Head->ModificationTime == Head->CreationTime) {
    Info.ModificationTime = Info.CreateTime;
  } else {
    NtfsTimeToEfiTime(&Info.ModificationTime, Head->ModificationTime);
  }
  Info.Attribute = Head->FileAttributes & EFI_FILE_VALID_ATTR;
  if (IsRoot && (Info.Attribute & EFI_FILE_DIRECTORY) != 0) {
    // The root carries the attributes NTFS gives its index entry "."
    // (hidden, system); firmware shows it as a plain directory.
    Info.Attribute = EFI_FILE_DIRECTORY;
  }

  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  NtfsCopyMem(Out, &Info, SIZE_OF_EFI_FILE_INFO);
  NtfsPutString(Out + SIZE_OF_EFI_FILE_INFO, Name, NameUnits);
  return EFI_SUCCESS;
}

}  // namespace

// Handle: a checked handle, under the lock. BufferSize/Buffer: the caller's
// buffer; BufferSize is set to the record's size in every case. Returns
// EFI_SUCCESS or EFI_BUFFER_TOO_SMALL.
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  NTFS_NODE *Node = Handle->Node;
  // A handle opened through a link shows the name it was opened by, as the
  // listing does.
  const CHAR16 *Name = Handle->LinkName != nullptr ? Handle->LinkName : Node->Name;
  return FillFileInfo(&Node->Entry, Name, NtfsStringUnits(Name, NTFS_MAX_NAME_UNITS) == 0, BufferSize, Buffer);
}

// Directory: a directory node, under the lock; Name: "." or "..". The
// record GetInfo gives for a handle on Directory, under Name. BufferSize and
// the statuses as for NtfsFillNodeInfo.
EFI_STATUS NtfsFillDotInfo(NTFS_NODE *Directory, const CHAR16 *Name, UINTN *BufferSize, VOID *Buffer) {
  return FillFileInfo(&Directory->Entry, Name, Directory->IsRoot != 0, BufferSize, Buffer);
}

// DirEntry: an entry of a directory being listed, under the lock.
// BufferSize/Buffer as for NtfsFillNodeInfo. Returns EFI_SUCCESS or
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer) {
  return FillFileInfo(&DirEntry->Head, DirEntry->Name, false, BufferSize, Buffer);
}

// Directory: the directory being listed; DirEntry: one entry of its
// listing. A link is resolved only here, when it is listed; the entry is
// copied first, so the walk to its target cannot touch what it shows.
EFI_STATUS NtfsFillListedInfo(NTFS_NODE *Directory, NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer,
                              BOOLEAN *LeftOut) {
  *LeftOut = FALSE;
  if (!NtfsMayBeLink(&DirEntry->Head)) {
    return NtfsFillEntryInfo(DirEntry, BufferSize, Buffer);
  }
  NTFS_ENTRY_HEAD Head;
  NtfsCopyMem(&Head, &DirEntry->Head, sizeof(Head));
  CHAR16 Name[NTFS_MAX_NAME_UNITS + 1];
  UINTN Units = NtfsStringUnits(DirEntry->Name, NTFS_MAX_NAME_UNITS);
  NtfsPutString(reinterpret_cast<UINT8 *>(Name), DirEntry->Name, Units);
  NTFS_LOOKUP Link = NtfsListedLinkHead(Directory, Name, &Head);
  if (Link.What == NtfsNotFollowed) {
    *LeftOut = TRUE;
    return EFI_SUCCESS;
  }
  if (Link.What == NtfsDeviceStatus) {
    return Link.Status;
  }
  return FillFileInfo(&Head, Name, false, BufferSize, Buffer);
}
