// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the handle layer offers: EFI_FILE_PROTOCOL handles and their
// operations, the information records, and the protocol exit every
// operation ends with.

#pragma once

#include "../dir/Directory.h"
#include "NtfsLock.h"

// Signature of a handle record, checked where an EFI_FILE_PROTOCOL pointer
// becomes a record; cleared at Close.
constexpr UINT32 NTFS_FILE_HANDLE_SIGNATURE = 0x4846544B;  // "KTFH"

struct NTFS_FILE_HANDLE {
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;  // NTFS_FILE_HANDLE_SIGNATURE until Close
  EFI_STATUS Status;
  NTFS_NODE *Node;
  UINT64 OpenMode;
  UINT64 Position;
  NTFS_LIST_LINK Link;

  NTFS_LISTING Listing;  // directories: where the next Read of the listing goes on
  NTFS_VOLUME *Volume;  // the owner of the handle's memory, kept when it is cut off
  CHAR16 *LinkName;     // opened through a link named this (in the volume's pool), or nullptr
  NTFS_READ_AHEAD ReadAhead;  // files: the window and streak of the handle's Reads
};

static_assert(offsetof(NTFS_FILE_HANDLE, File) == 0, "NTFS_FILE_HANDLE begins with EFI_FILE_PROTOCOL");
static_assert(alignof(NTFS_FILE_HANDLE) >= kNtfsRecordAlign, "the driver's own records are laid out naturally");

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
EFI_STATUS EFIAPI NtfsOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsWriteExProtected(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI NtfsFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

EFI_STATUS EFIAPI NtfsRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsReadFileData(NTFS_FILE_HANDLE *Handle, VOID *Buffer, UINTN *BufferSize);

EFI_STATUS EFIAPI NtfsGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
EFI_STATUS NtfsFillNodeInfo(NTFS_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS NtfsFillEntryInfo(NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer);
// The record GetInfo gives for a handle on Directory, under Name ("." or
// ".."), as a subdirectory's listing begins with.
EFI_STATUS NtfsFillDotInfo(NTFS_NODE *Directory, const CHAR16 *Name, UINTN *BufferSize, VOID *Buffer);
// The same for an entry of Directory's listing, a followed link showing its
// target's information under its own name. *LeftOut is TRUE (and nothing
// written) for an entry the listing leaves out, a link not followed.
// Returns what NtfsFillEntryInfo returns, or a read's status.
EFI_STATUS NtfsFillListedInfo(NTFS_NODE *Directory, NTFS_DIR_ENTRY *DirEntry, UINTN *BufferSize, VOID *Buffer,
                              BOOLEAN *LeftOut);
// Label is the caller's buffer of *Size bytes; it need not be aligned.
EFI_STATUS NtfsGetVolumeLabel(NTFS_VOLUME *Volume, UINTN *Size, VOID *Label);
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime);

// The record behind a file protocol pointer: nullptr for a NULL pointer or
// one whose record does not carry the signature (not ours, or given back).
inline NTFS_FILE_HANDLE *NtfsHandleFromFile(EFI_FILE_PROTOCOL *File) {
  NTFS_FILE_HANDLE *Handle = reinterpret_cast<NTFS_FILE_HANDLE *>(File);
  return Handle != nullptr && Handle->Signature == NTFS_FILE_HANDLE_SIGNATURE ? Handle : nullptr;
}

// The preamble of every EFI_FILE_PROTOCOL entry, in this order: the handle
// record from the protocol pointer, the driver lock, the handle check. The
// check comes under the lock, so a Stop run by an event just before the
// lock was taken is seen by it. Status() is EFI_INVALID_PARAMETER for a
// pointer that is not one of our handles, else the check's status; the
// lock is held until the guard goes out of scope.
class NtfsHandleGuard {
public:
  explicit NtfsHandleGuard(EFI_FILE_PROTOCOL *File)
      : Handle_(NtfsHandleFromFile(File)),
        Status_(Handle_ == nullptr ? EFI_INVALID_PARAMETER : NtfsCheckHandle(Handle_)) {}
  NtfsHandleGuard(const NtfsHandleGuard &) = delete;
  NtfsHandleGuard &operator=(const NtfsHandleGuard &) = delete;
  NTFS_FILE_HANDLE *Handle() const { return Handle_; }
  EFI_STATUS Status() const { return Status_; }

private:
  NTFS_FILE_HANDLE *Handle_;
  NtfsLock Lock_;  // taken after the record is found and before it is checked
  EFI_STATUS Status_;
};
