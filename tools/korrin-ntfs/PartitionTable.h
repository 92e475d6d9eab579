// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Finding the NTFS volume in a disk image: the image itself, or a partition
// of its GPT or MBR partition table.

#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace korrin {

// Reads byte ranges of an image file.
class ImageReader {
public:
  explicit ImageReader(const std::string &Path) : File_(Path, std::ios::binary) {}
  bool Open() const { return File_.is_open(); }
  // Reads Size bytes at Offset; false when the image ends before them.
  bool Read(uint64_t Offset, size_t Size, std::vector<uint8_t> *Out);

private:
  std::ifstream File_;
};

enum class TableKind { None, Mbr, Gpt };

struct PartitionEntry {
  uint32_t Number = 0;  // 1-based, as --partition takes it
  uint64_t Offset = 0;  // bytes into the image
  uint64_t Size = 0;    // bytes
  std::string Type;     // "0x07" for MBR, the type GUID for GPT
  std::string TypeName; // what the type is for, when known
};

struct PartitionTable {
  TableKind Kind = TableKind::None;
  uint32_t BlockSize = 512;  // the block size the table was found with
  std::vector<PartitionEntry> Entries;
};

const char *TableName(TableKind Kind);  // "GPT", "MBR" or "no"

// The partition table of the image (a GPT at LBA 1 of 512- or 4096-byte
// blocks, else an MBR), or Kind None. BlockSize: the block size given, or
// none to try both.
PartitionTable ReadPartitionTable(ImageReader &Reader, std::optional<uint32_t> BlockSize);

struct VolumePlace {
  uint64_t Offset = 0;     // bytes into the image
  uint64_t Size = 0;       // bytes; 0: to the end of the image
  uint32_t BlockSize = 512;
  // Where no NTFS volume was found: the table that was searched (Kind None
  // when there was none) and, for --partition, the partition taken.
  bool Found = false;
  TableKind Table = TableKind::None;
  std::optional<uint32_t> Partition;
};

// Image: the image file. Partition: the 1-based partition wanted, or none
// for the first NTFS partition (or the image itself when sector 0 is an
// NTFS boot sector). BlockSize: the block size given, or none to detect it
// from the GPT header's place. Returns false with a message in Error when
// the image cannot be read or the named partition does not exist; when no
// NTFS volume is found the place is the image itself with Found false.
bool FindVolume(const std::string &Image, std::optional<uint32_t> Partition, std::optional<uint32_t> BlockSize,
                VolumePlace *Out, std::string *Error);

}  // namespace korrin
