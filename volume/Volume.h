// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the volume layer offers: the volume record's life (create, mount,
// stop, free), the boot sector, and OpenVolume.

#pragma once

#include "../file/File.h"

constexpr UINT32 NTFS_RECORD_BUFFER_MIN = 4096;
constexpr UINT32 NTFS_CONTROLLER_NAME_BYTES = 80;

EFI_STATUS NtfsCreateVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_HANDLE Controller);
EFI_STATUS NtfsReadBootSector(NTFS_VOLUME *Volume, UINT8 ProbeOnly);
EFI_STATUS EFIAPI NtfsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
EFI_STATUS NtfsMountVolume(NTFS_VOLUME *Volume, NTFS_NODE **RootNode);
CHAR16 *NtfsUintToString(UINT64 Value, CHAR16 *Text);
// Stop's end of a volume: invalidated, its buffers given back, marked
// stopped; the record and its pool go too unless handle records remain.
VOID NtfsStopVolume(NTFS_VOLUME *Volume);

// The record behind a simple file system pointer: nullptr for a NULL
// pointer or one whose record does not carry the signature.
inline NTFS_VOLUME *NtfsVolumeFromFs(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  NTFS_VOLUME *Volume = reinterpret_cast<NTFS_VOLUME *>(Fs);
  return Volume != nullptr && Volume->Signature == NTFS_VOLUME_SIGNATURE ? Volume : nullptr;
}
