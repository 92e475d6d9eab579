// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The signatures are those each format places in its first blocks: an OEM
// name at byte 3 of a boot sector (NTFS, exFAT), FAT's file-system type
// text at byte 54 (FAT12/16) or 82 (FAT32), the ext2/3/4 superblock at byte
// 1024 with its magic at 56 and feature masks at 92 (compatible) and 96
// (incompatible), and fixed magic strings for the others.

#include "ImageProbe.h"

#include <cstring>
#include <vector>

#include "PartitionTable.h"

namespace korrin {

namespace {

struct Signature {
  const char *Name;
  uint64_t At;
  const char *Bytes;
  size_t Size;
};

#define SIGNATURE(Name, At, Text) {Name, At, Text, sizeof(Text) - 1}
const Signature kSignatures[] = {
    SIGNATURE("NTFS", 3, "NTFS    "),
    SIGNATURE("exFAT", 3, "EXFAT   "),
    SIGNATURE("FAT32", 82, "FAT32   "),
    SIGNATURE("FAT16", 54, "FAT16   "),
    SIGNATURE("FAT12", 54, "FAT12   "),
    SIGNATURE("FAT", 54, "FAT     "),
    SIGNATURE("XFS", 0, "XFSB"),
    SIGNATURE("LUKS (encrypted)", 0, "LUKS\xba\xbe"),
    SIGNATURE("squashfs", 0, "hsqs"),
    SIGNATURE("btrfs", 65536 + 64, "_BHRfS_M"),
    SIGNATURE("ISO 9660", 32769, "CD001"),
    SIGNATURE("UDF", 32769, "BEA01"),
    SIGNATURE("APFS", 32, "NXSB"),
    SIGNATURE("HFS+", 1024, "H+"),
    SIGNATURE("Linux swap", 4096 - 10, "SWAPSPACE2"),
};
#undef SIGNATURE

constexpr uint64_t kExtSuperblock = 1024;
constexpr uint64_t kExtMagicAt = 56;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint64_t kExtCompatibleAt = 92;
constexpr uint64_t kExtIncompatibleAt = 96;
constexpr uint32_t kExtHasJournal = 0x4;
constexpr uint32_t kExtExtents = 0x40;
constexpr uint32_t kExtFlexibleGroups = 0x200;
constexpr size_t kExtSuperblockBytes = 100;

constexpr uint32_t kBootSectorBytes = 512;
constexpr uint32_t kNtfsSectorSizeAt = 11;
constexpr uint32_t kNtfsTotalSectorsAt = 40;

uint64_t Le(const uint8_t *Bytes, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned I = Size; I > 0; I--) {
    Value = (Value << 8) | Bytes[I - 1];
  }
  return Value;
}

std::string ExtVersion(ImageReader &Reader, uint64_t Offset) {
  std::vector<uint8_t> Block;
  if (!Reader.Read(Offset + kExtSuperblock, kExtSuperblockBytes, &Block) ||
      Le(&Block[kExtMagicAt], 2) != kExtMagic) {
    return "";
  }
  uint64_t Compatible = Le(&Block[kExtCompatibleAt], 4);
  uint64_t Incompatible = Le(&Block[kExtIncompatibleAt], 4);
  if ((Incompatible & (kExtExtents | kExtFlexibleGroups)) != 0) {
    return "ext4";
  }
  return (Compatible & kExtHasJournal) != 0 ? "ext3" : "ext2";
}

}  // namespace

std::string FileSystemAt(ImageReader &Reader, uint64_t Offset) {
  std::vector<uint8_t> Bytes;
  for (const Signature &Known : kSignatures) {
    if (Reader.Read(Offset + Known.At, Known.Size, &Bytes) && std::memcmp(Bytes.data(), Known.Bytes, Known.Size) == 0) {
      return Known.Name;
    }
  }
  return ExtVersion(Reader, Offset);
}

bool NtfsVolumeBytes(ImageReader &Reader, uint64_t Offset, uint64_t *Bytes, uint32_t *SectorSize) {
  std::vector<uint8_t> Sector;
  if (FileSystemAt(Reader, Offset) != "NTFS" || !Reader.Read(Offset, kBootSectorBytes, &Sector)) {
    return false;
  }
  *SectorSize = static_cast<uint32_t>(Le(&Sector[kNtfsSectorSizeAt], 2));
  uint64_t Sectors = Le(&Sector[kNtfsTotalSectorsAt], 8);
  // A count whose product overflows is no volume the driver would take.
  *Bytes = *SectorSize != 0 && Sectors > UINT64_MAX / *SectorSize ? UINT64_MAX : Sectors * *SectorSize;
  return true;
}

}  // namespace korrin
