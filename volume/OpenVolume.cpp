// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// OpenVolume: mounts the volume on first use (and again after the medium
// went), checks that removable media are still the one mounted, builds the
// controller name once per mount, and hands out a handle on the root
// directory.

#include "../ntfs/BootSector.h"
#include "VolumeInternal.h"
#include "NtfsLock.h"

namespace {

constexpr UINT64 NTFS_KIB_SHIFT = 10;
constexpr UINT64 NTFS_MIB_SHIFT = 20;
constexpr UINT64 NTFS_GIB_SHIFT = 30;
constexpr UINT64 NTFS_DECIMAL_BASE = 10;
constexpr UINT32 NTFS_UINT64_DIGITS = 20;

}  // namespace

// Value: the number to write; Text: room for its digits and a terminator
// (at most 21 units). Writes the decimal digits, most significant first,
// with no leading zeros, and returns Text.
CHAR16 *NtfsUintToString(UINT64 Value, CHAR16 *Text) {
  CHAR16 Reversed[NTFS_UINT64_DIGITS];
  UINT32 Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR16>('0' + Value % NTFS_DECIMAL_BASE);
    Value /= NTFS_DECIMAL_BASE;
  } while (Value != 0);
  for (UINT32 I = 0; I < Count; I++) {
    Text[I] = Reversed[Count - 1 - I];
  }
  Text[Count] = 0;
  return Text;
}

namespace {

// Copies the terminated string Piece to Text and returns the position of
// the terminator written.
CHAR16 *AppendText(CHAR16 *Text, const CHAR16 *Piece) {
  while (*Piece != 0) {
    *Text++ = *Piece++;
  }
  *Text = 0;
  return Text;
}

// Builds "NTFS File System [<size><unit>]" from VolumeSize in the 80-byte
// block Name; the size is truncated to whole KiB, MiB or GiB.
void FormatControllerName(UINT64 VolumeSize, CHAR16 *Name) {
  static const CHAR16 Prefix[] = u"NTFS ";
  static const CHAR16 Kind[] = u"File System [";
  static const CHAR16 Kib[] = u"KB]";
  static const CHAR16 Mib[] = u"MB]";
  static const CHAR16 Gib[] = u"GB]";
  const CHAR16 *Unit = Gib;
  UINT64 Shift = NTFS_GIB_SHIFT;
  if (VolumeSize < (1ull << NTFS_MIB_SHIFT)) {
    Unit = Kib;
    Shift = NTFS_KIB_SHIFT;
  } else if (VolumeSize < (1ull << NTFS_GIB_SHIFT)) {
    Unit = Mib;
    Shift = NTFS_MIB_SHIFT;
  }
  CHAR16 *End = AppendText(Name, Prefix);
  End = AppendText(End, Kind);
  NtfsUintToString(VolumeSize >> Shift, End);
  while (*End != 0) {
    End++;
  }
  AppendText(End, Unit);
}

// Reads the boot sector afresh and mounts the volume, making the root node
// the first member of Nodes. The cache is emptied first: after a failed
// mount it may still hold clusters of a medium that has since been replaced
// without a probe noticing (the probe runs only on a mounted volume). Returns EFI_SUCCESS, the boot sector's status
// (recorded in Status), or the mount's.
EFI_STATUS Mount(NTFS_VOLUME *Volume) {
  Volume->Status = EFI_UNSUPPORTED;
  Volume->ReadOnly = 1;
  Volume->MediaId = Volume->BlockIo->Media->MediaId;
  Volume->UnprobedOpens = 0;
  Volume->MediaLost = EFI_SUCCESS;
  NtfsEmptyCacheBlocks(Volume);
  EFI_STATUS Status = NtfsReadBootSector(Volume, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Volume->VolumeSize = static_cast<UINT64>(NtfsBytesPerSector(Volume)) * Volume->DataSectors;
  NTFS_NODE *Root = nullptr;
  Status = NtfsMountVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Volume->Root = Root;
  NtfsNodeList(&Volume->Nodes).Append(Root);
  return EFI_SUCCESS;
}

// On removable media, the OpenVolume calls at most between two reads of
// sector 0 while handles of the volume are open.
constexpr UINT32 NTFS_PROBE_INTERVAL = 256;

// A mounted volume on removable media may have lost or changed its medium
// since the last call. A device that has seen the change shows it in its
// Media block (no medium, another MediaId): that needs no read. Otherwise
// sector 0 is read with the recorded MediaId (a device that checks its
// medium before a read answers EFI_MEDIA_CHANGED or EFI_NO_MEDIA) and
// compared with the boot sector mounted, when no handle of the volume is
// open (a client starting afresh) and every ProbeInterval-th call. While
// handles are open the calls between make no read: the new root handle
// sees the volume as the open handles do, and the first read any of them
// sends to the device fails with its status once the device has seen the
// change. This spares the Shell's ls, which opens every entry listed
// through an OpenVolume of its own while its handles stay open, a device
// request per entry. Only a medium that is gone (EFI_NO_MEDIA) or another
// one (EFI_MEDIA_CHANGED) drops everything learnt from the old medium; the
// old handles then answer that status and the caller mounts afresh. Any
// other failure of the read (a device error, no buffer) says nothing about
// the medium: it is returned and the volume and its handles stay as they
// were. Returns EFI_SUCCESS (also after dropping the volume) or the read's
// status.
EFI_STATUS ProbeMedium(NTFS_VOLUME *Volume) {
  const EFI_BLOCK_IO_MEDIA *Media = Volume->BlockIo->Media;
  if (!Media->RemovableMedia) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Media->MediaPresent) {
    Status = EFI_NO_MEDIA;
  } else if (Media->MediaId != Volume->MediaId) {
    Status = EFI_MEDIA_CHANGED;
  } else if (Volume->OpenFiles.Count != 0 && ++Volume->UnprobedOpens < NTFS_PROBE_INTERVAL) {
    return EFI_SUCCESS;
  } else {
    Volume->UnprobedOpens = 0;
    Status = NtfsReadBootSector(Volume, 1);
  }
  if (Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA) {
    NtfsInvalidateVolume(Volume, Status);
    return EFI_SUCCESS;
  }
  return Status;
}

// Volume: the volume, under the lock; Root: receives the root handle on
// success. The work of OpenVolume, whose statuses it returns.
EFI_STATUS OpenRoot(NTFS_VOLUME *Volume, EFI_FILE_PROTOCOL **Root) {
  if (Volume->Root != nullptr) {
    EFI_STATUS Status = ProbeMedium(Volume);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Volume->Root == nullptr) {
    EFI_STATUS Status = Mount(Volume);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Volume->ControllerName == nullptr) {
    VOID *Name = nullptr;
    EFI_STATUS Status = gNtfsBootServices->AllocatePool(EfiBootServicesData, NTFS_CONTROLLER_NAME_BYTES, &Name);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FormatControllerName(Volume->VolumeSize, static_cast<CHAR16 *>(Name));
    Volume->ControllerName = static_cast<CHAR16 *>(Name);
  }
  NTFS_FILE_HANDLE *Handle = nullptr;
  EFI_STATUS Status = NtfsCreateFileHandle(Volume->Root, &Handle, EFI_FILE_MODE_READ);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Volume->Status = EFI_SUCCESS;
  *Root = &Handle->File;
  return EFI_SUCCESS;
}

}  // namespace

// This: the volume's EFI_SIMPLE_FILE_SYSTEM_PROTOCOL; Root: receives a new
// handle on the root directory, written only on success. Returns
// EFI_SUCCESS, EFI_INVALID_PARAMETER for a NULL Root or a This that is not
// one of our volumes, EFI_NO_MEDIA once Stop has let go of the volume (its
// record lives on while handles remain), the probe's status
// (a device status, EFI_OUT_OF_RESOURCES), the boot sector's or the mount's
// status (EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, a device
// status, EFI_NO_MEDIA, EFI_MEDIA_CHANGED), AllocatePool's status for the
// controller name, or the root handle's creation status. A handle that
// cannot be made is this call's failure alone: the volume's Status, which
// every other handle answers to, stays.
EFI_STATUS EFIAPI NtfsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  NTFS_VOLUME *Volume = NtfsVolumeFromFs(This);
  if (Volume == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NtfsLock Lock;
  if (Volume->Stopped) {
    return EFI_NO_MEDIA;
  }
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = OpenRoot(Volume, &Opened);
  if (!EFI_ERROR(Status) && EFI_ERROR(Volume->MediaLost)) {
    Opened->Close(Opened);  // it would be cut off on the way out
  }
  Status = NtfsFinishOperation(Volume, Status);
  if (!EFI_ERROR(Status)) {
    *Root = Opened;
  }
  return Status;
}
