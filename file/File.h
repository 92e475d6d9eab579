// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the handle layer offers: EFI_FILE_PROTOCOL handles and their
// operations, the information records, and the protocol exit every
// operation ends with.

#pragma once

#include "../dir/Directory.h"

struct NTFS_FILE_HANDLE {
  EFI_FILE_PROTOCOL File;
  EFI_STATUS Status;
  NTFS_NODE *Node;
  UINT64 OpenMode;
  UINT64 Position;
  NTFS_LIST_LINK Link;

  NTFS_LISTING Listing;  // directories: where the next Read of the listing goes on
  NTFS_VOLUME *Volume;  // the owner of the handle's memory, kept when it is cut off
  CHAR16 *LinkName;     // opened through a link named this (in the volume's pool), or nullptr
};

static_assert(offsetof(NTFS_FILE_HANDLE, File) == 0, "NTFS_FILE_HANDLE begins with EFI_FILE_PROTOCOL");
static_assert(alignof(NTFS_FILE_HANDLE) == 8, "the driver's own records are laid out naturally");

using NtfsHandleList = NtfsListView<NTFS_FILE_HANDLE, offsetof(NTFS_FILE_HANDLE, Link)>;

// Drops everything learnt from a medium (Invalidate.cpp): handles are cut
// off and answer Status from now on, nodes, $MFT's stream, the $UpCase
// table and the cluster cache go. Always returns EFI_SUCCESS.
EFI_STATUS NtfsInvalidateVolume(NTFS_VOLUME *Volume, EFI_STATUS Status);
// The exit of every protocol operation, under the lock: a volume whose
// medium a read found gone or changed is invalidated now, and the call
// answers that status; otherwise Status is returned.
EFI_STATUS NtfsFinishOperation(NTFS_VOLUME *Volume, EFI_STATUS Status);


EFI_STATUS NtfsCreateFileHandle(NTFS_NODE *Node, NTFS_FILE_HANDLE **Handle, UINT64 OpenMode);
EFI_STATUS NtfsCheckHandle(NTFS_FILE_HANDLE *Handle);
EFI_STATUS NtfsSeek(NTFS_FILE_HANDLE *Handle, UINT64 NewPosition);
EFI_STATUS EFIAPI NtfsOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);

EFI_STATUS EFIAPI NtfsClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI NtfsDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI NtfsWriteProtected(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                     VOID *Buffer);
EFI_STATUS EFIAPI NtfsGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI NtfsSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI NtfsFlush(EFI_FILE_PROTOCOL *This);

EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize);

EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
// The same for an entry of Directory's listing, a followed link showing its
// target's information under its own name. EFI_NOT_FOUND for an entry left
// out (a link not followed); a read's status.
EFI_STATUS NtfsFillListedInfo(NTFS_NODE *Directory, NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
// Label is the caller's buffer of *Size bytes; it need not be aligned.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *Volume, UINTN *Size, VOID *Label);
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime);

inline NTFS_FILE_HANDLE *NtfsHandleFromFile(EFI_FILE_PROTOCOL *File) { return reinterpret_cast<NTFS_FILE_HANDLE *>(File); }
