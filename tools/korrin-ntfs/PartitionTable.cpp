// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// MBR: four 16-byte entries at byte 446 of sector 0, signature 0x55 0xAA at
// 510; an entry holds its type at byte 4 and its first sector and sector
// count (32 bits each) at bytes 8 and 12. Type 0xEE marks a protective MBR
// in front of a GPT; types 0x05, 0x0F and 0x85 an extended partition, whose
// logical partitions (numbered from 5) are chained through extended boot
// records, each holding a partition relative to itself and a link relative
// to the extended partition's start.
//
// GPT: the header at LBA 1 ("EFI PART") gives the entry array's LBA (byte
// 72), the number of entries (80) and the size of one (84); an entry holds
// its type GUID (all zero: unused) and its first and last LBA (bytes 32, 40).

#include "PartitionTable.h"

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

namespace korrin {

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMbrEntries = 446;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrPrimaryCount = 4;
constexpr uint32_t kMbrSignatureAt = 510;
constexpr uint8_t kMbrTypeGptProtective = 0xEE;
constexpr uint8_t kMbrTypeExtended[] = {0x05, 0x0F, 0x85};
constexpr uint32_t kMaxLogicalPartitions = 128;
constexpr char kGptSignature[] = "EFI PART";
constexpr uint32_t kGptHeaderLba = 1;
constexpr uint32_t kGptBlockSizes[] = {512, 4096};
constexpr uint32_t kGptEntryTypeSize = 16;
constexpr uint32_t kMaxGptEntries = 1024;
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr uint32_t kOemIdAt = 3;

uint64_t Le(const uint8_t *Bytes, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned I = Size; I > 0; I--) {
    Value = (Value << 8) | Bytes[I - 1];
  }
  return Value;
}

class ImageReader {
public:
  explicit ImageReader(const std::string &Path) : File_(Path, std::ios::binary) {}
  bool Open() const { return File_.is_open(); }

  // Reads Size bytes at Offset; false when the image ends before them.
  bool Read(uint64_t Offset, size_t Size, std::vector<uint8_t> *Out) {
    Out->assign(Size, 0);
    File_.clear();
    File_.seekg(static_cast<std::streamoff>(Offset));
    File_.read(reinterpret_cast<char *>(Out->data()), static_cast<std::streamsize>(Size));
    return File_.gcount() == static_cast<std::streamsize>(Size);
  }

  bool IsNtfs(uint64_t Offset) {
    std::vector<uint8_t> Sector;
    return Read(Offset, kSectorSize, &Sector) && std::memcmp(&Sector[kOemIdAt], kNtfsOemId, 8) == 0;
  }

private:
  std::ifstream File_;
};

struct Partition {
  uint64_t Offset;
  uint64_t Size;
};

bool IsExtended(uint8_t Type) {
  for (uint8_t Extended : kMbrTypeExtended) {
    if (Type == Extended) {
      return true;
    }
  }
  return false;
}

// The GPT's partitions in entry order (unused entries keep their number, so
// they appear as empty slots). False when there is no GPT header.
bool ReadGpt(ImageReader &Reader, uint32_t BlockSize, std::vector<std::optional<Partition>> *Out) {
  std::vector<uint8_t> Header;
  if (!Reader.Read(uint64_t{kGptHeaderLba} * BlockSize, kSectorSize, &Header) ||
      std::memcmp(Header.data(), kGptSignature, 8) != 0) {
    return false;
  }
  uint64_t EntryLba = Le(&Header[72], 8);
  uint32_t Count = static_cast<uint32_t>(Le(&Header[80], 4));
  uint32_t EntrySize = static_cast<uint32_t>(Le(&Header[84], 4));
  if (EntrySize < 48 || Count > kMaxGptEntries) {
    return true;
  }
  std::vector<uint8_t> Entries;
  if (!Reader.Read(EntryLba * BlockSize, size_t{Count} * EntrySize, &Entries)) {
    return true;
  }
  static const std::array<uint8_t, kGptEntryTypeSize> kUnused{};
  for (uint32_t I = 0; I < Count; I++) {
    const uint8_t *Entry = &Entries[size_t{I} * EntrySize];
    uint64_t First = Le(Entry + 32, 8);
    uint64_t Last = Le(Entry + 40, 8);
    if (std::memcmp(Entry, kUnused.data(), kGptEntryTypeSize) == 0 || Last < First) {
      Out->push_back(std::nullopt);
    } else {
      Out->push_back(Partition{First * BlockSize, (Last - First + 1) * BlockSize});
    }
  }
  return true;
}

// The MBR's partitions: the four primary slots, then the logical partitions.
// False when sector 0 holds no MBR.
bool ReadMbr(ImageReader &Reader, uint32_t BlockSize, std::vector<std::optional<Partition>> *Out) {
  std::vector<uint8_t> Sector;
  if (!Reader.Read(0, kSectorSize, &Sector) || Sector[kMbrSignatureAt] != 0x55 || Sector[kMbrSignatureAt + 1] != 0xAA) {
    return false;
  }
  std::optional<uint64_t> ExtendedStart;
  for (uint32_t I = 0; I < kMbrPrimaryCount; I++) {
    const uint8_t *Entry = &Sector[kMbrEntries + I * kMbrEntrySize];
    uint8_t Type = Entry[4];
    uint64_t First = Le(Entry + 8, 4);
    uint64_t Count = Le(Entry + 12, 4);
    if (IsExtended(Type) && !ExtendedStart) {
      ExtendedStart = First;
    }
    bool Used = Type != 0 && Type != kMbrTypeGptProtective && Count != 0 && !IsExtended(Type);
    Out->push_back(Used ? std::optional<Partition>(Partition{First * BlockSize, Count * BlockSize}) : std::nullopt);
  }
  uint64_t Link = 0;
  for (uint32_t N = 0; ExtendedStart && N < kMaxLogicalPartitions; N++) {
    uint64_t Ebr = *ExtendedStart + Link;
    std::vector<uint8_t> Record;
    if (!Reader.Read(Ebr * BlockSize, kSectorSize, &Record) || Record[kMbrSignatureAt] != 0x55 ||
        Record[kMbrSignatureAt + 1] != 0xAA) {
      break;
    }
    const uint8_t *Logical = &Record[kMbrEntries];
    const uint8_t *Next = &Record[kMbrEntries + kMbrEntrySize];
    if (Logical[4] != 0 && Le(Logical + 12, 4) != 0) {
      Out->push_back(Partition{(Ebr + Le(Logical + 8, 4)) * BlockSize, Le(Logical + 12, 4) * BlockSize});
    }
    Link = Le(Next + 8, 4);
    if (!IsExtended(Next[4]) || Link == 0) {
      break;
    }
  }
  return true;
}

}  // namespace

bool FindVolume(const std::string &Image, std::optional<uint32_t> PartitionNumber, std::optional<uint32_t> BlockSize,
                VolumePlace *Out, std::string *Error) {
  ImageReader Reader(Image);
  std::vector<uint8_t> First;
  if (!Reader.Open() || !Reader.Read(0, kSectorSize, &First)) {
    *Error = "cannot read the image";
    return false;
  }
  Out->BlockSize = BlockSize.value_or(kSectorSize);
  if (!PartitionNumber && Reader.IsNtfs(0)) {
    return true;
  }

  std::vector<std::optional<Partition>> Partitions;
  bool HaveTable = false;
  for (uint32_t Candidate : kGptBlockSizes) {
    if (BlockSize && *BlockSize != Candidate) {
      continue;
    }
    if (ReadGpt(Reader, Candidate, &Partitions)) {
      Out->BlockSize = BlockSize.value_or(Candidate);
      HaveTable = true;
      break;
    }
  }
  if (!HaveTable && BlockSize && *BlockSize != kSectorSize && ReadGpt(Reader, *BlockSize, &Partitions)) {
    HaveTable = true;
  }
  if (!HaveTable) {
    HaveTable = ReadMbr(Reader, Out->BlockSize, &Partitions);
  }

  if (PartitionNumber) {
    if (!HaveTable || *PartitionNumber > Partitions.size() || !Partitions[*PartitionNumber - 1]) {
      *Error = "no partition " + std::to_string(*PartitionNumber);
      return false;
    }
    Out->Offset = Partitions[*PartitionNumber - 1]->Offset;
    Out->Size = Partitions[*PartitionNumber - 1]->Size;
    return true;
  }
  for (const std::optional<Partition> &Candidate : Partitions) {
    if (Candidate && Reader.IsNtfs(Candidate->Offset)) {
      Out->Offset = Candidate->Offset;
      Out->Size = Candidate->Size;
      return true;
    }
  }
  // No NTFS partition: the driver is shown the image as it is and refuses it.
  return true;
}

}  // namespace korrin
