// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Hand-made sector 0 images for the tests that need a boot sector and
// nothing behind it (no MFT): binding, volume creation, geometry.

#pragma once

#include <vector>

#include "driver/Driver.h"
#include "NtfsLock.h"
#include "ntfs/BootSector.h"
#include "ntfs/OnDisk.h"

namespace bootsector {

struct Layout {
  UINT16 BytesPerSector = 512;
  UINT8 SectorsPerCluster = 8;
  UINT64 TotalSectors = 0x10000;
  INT8 RecordSizeByte = -10;  // 1024-byte MFT records
};

inline void Put(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value, size_t Size) {
  for (size_t I = 0; I < Size; I++) {
    Bytes[Offset + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// An NTFS boot sector as formatting tools write it, in a disk of DiskBytes.
inline std::vector<UINT8> Ntfs(const Layout &L = {}, size_t DiskBytes = 64 * 1024) {
  std::vector<UINT8> Disk(DiskBytes, 0);
  const UINT8 Head[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  for (size_t I = 0; I < sizeof(Head); I++) {
    Disk[I] = Head[I];
  }
  Put(Disk, 0x0B, L.BytesPerSector, 2);
  Put(Disk, 0x0D, L.SectorsPerCluster, 1);
  Put(Disk, 0x15, 0xF8, 1);  // media descriptor
  Put(Disk, 0x28, L.TotalSectors, 8);
  Put(Disk, 0x30, 4, 8);  // MftLcn
  Put(Disk, 0x38, 8, 8);  // MftMirrLcn
  Put(Disk, 0x40, static_cast<UINT8>(L.RecordSizeByte), 1);
  Put(Disk, 0x44, 1, 1);  // one cluster per index block
  Put(Disk, 0x1FE, 0xAA55, 2);
  return Disk;
}

// A FAT32 boot sector: a valid signature, but no NTFS OEM identifier and
// reserved sectors present.
inline std::vector<UINT8> Fat(size_t DiskBytes = 64 * 1024) {
  std::vector<UINT8> Disk(DiskBytes, 0);
  const UINT8 Head[] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
  for (size_t I = 0; I < sizeof(Head); I++) {
    Disk[I] = Head[I];
  }
  Put(Disk, 0x0B, 512, 2);
  Put(Disk, 0x0D, 8, 1);
  Put(Disk, 0x0E, 32, 2);  // reserved sectors
  Put(Disk, 0x10, 2, 1);   // FAT count
  Put(Disk, 0x20, 0x20000, 4);
  Put(Disk, 0x1FE, 0xAA55, 2);
  return Disk;
}

}  // namespace bootsector
