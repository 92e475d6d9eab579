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
#include <cstdio>
#include <cstring>

#include "ImageProbe.h"

namespace korrin {

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMbrEntries = 446;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrPrimaryCount = 4;
constexpr uint32_t kMbrSignatureAt = 510;
constexpr uint8_t kMbrTypeGptProtective = 0xEE;
constexpr uint8_t kMbrTypeExtended[] = {0x05, 0x0F, 0x85};
constexpr uint32_t kFirstLogicalNumber = 5;
constexpr uint32_t kMaxLogicalPartitions = 128;
constexpr char kGptSignature[] = "EFI PART";
constexpr uint32_t kGptHeaderLba = 1;
constexpr uint32_t kGptBlockSizes[] = {512, 4096};
constexpr uint32_t kGptEntryTypeSize = 16;
constexpr uint32_t kGptMinEntrySize = 48;
constexpr uint32_t kMaxGptEntries = 1024;

struct NamedMbrType {
  uint8_t Type;
  const char *Name;
};
const NamedMbrType kMbrTypes[] = {
    {0x01, "FAT12"},          {0x04, "FAT16"},          {0x06, "FAT16"},
    {0x07, "NTFS or exFAT"},  {0x0B, "FAT32"},          {0x0C, "FAT32 (LBA)"},
    {0x0E, "FAT16 (LBA)"},    {0x27, "Windows recovery"}, {0x82, "Linux swap"},
    {0x83, "Linux"},          {0x8E, "Linux LVM"},      {0xEF, "EFI system"},
    {0xFD, "Linux RAID"},
};

struct NamedGptType {
  const char *Guid;
  const char *Name;
};
const NamedGptType kGptTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B9B99AC7", "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux file system"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
};

uint64_t Le(const uint8_t *Bytes, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned I = Size; I > 0; I--) {
    Value = (Value << 8) | Bytes[I - 1];
  }
  return Value;
}

bool IsExtended(uint8_t Type) {
  for (uint8_t Extended : kMbrTypeExtended) {
    if (Type == Extended) {
      return true;
    }
  }
  return false;
}

bool HasBootSignature(const std::vector<uint8_t> &Sector) {
  return Sector[kMbrSignatureAt] == 0x55 && Sector[kMbrSignatureAt + 1] == 0xAA;
}

// A GUID as text: the first three fields are little-endian on disk.
std::string GuidText(const uint8_t *Bytes) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(Le(Bytes, 4)), static_cast<unsigned>(Le(Bytes + 4, 2)),
                static_cast<unsigned>(Le(Bytes + 6, 2)), Bytes[8], Bytes[9], Bytes[10], Bytes[11], Bytes[12], Bytes[13],
                Bytes[14], Bytes[15]);
  return Text;
}

PartitionEntry MbrEntry(uint32_t Number, uint8_t Type, uint64_t FirstBlock, uint64_t Blocks, uint32_t BlockSize) {
  PartitionEntry Entry;
  Entry.Number = Number;
  Entry.Offset = FirstBlock * BlockSize;
  Entry.Size = Blocks * BlockSize;
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02x", Type);
  Entry.Type = Text;
  for (const NamedMbrType &Known : kMbrTypes) {
    if (Known.Type == Type) {
      Entry.TypeName = Known.Name;
    }
  }
  return Entry;
}

// The GPT's partitions (unused entries keep their number). False when
// there is no GPT header.
bool ReadGpt(ImageReader &Reader, uint32_t BlockSize, std::vector<PartitionEntry> *Out) {
  std::vector<uint8_t> Header;
  if (!Reader.Read(uint64_t{kGptHeaderLba} * BlockSize, kSectorSize, &Header) ||
      std::memcmp(Header.data(), kGptSignature, 8) != 0) {
    return false;
  }
  uint64_t EntryLba = Le(&Header[72], 8);
  uint32_t Count = static_cast<uint32_t>(Le(&Header[80], 4));
  uint32_t EntrySize = static_cast<uint32_t>(Le(&Header[84], 4));
  std::vector<uint8_t> Entries;
  if (EntrySize < kGptMinEntrySize || Count > kMaxGptEntries ||
      !Reader.Read(EntryLba * BlockSize, size_t{Count} * EntrySize, &Entries)) {
    return true;
  }
  static const std::array<uint8_t, kGptEntryTypeSize> kUnused{};
  for (uint32_t I = 0; I < Count; I++) {
    const uint8_t *Raw = &Entries[size_t{I} * EntrySize];
    uint64_t First = Le(Raw + 32, 8);
    uint64_t Last = Le(Raw + 40, 8);
    if (std::memcmp(Raw, kUnused.data(), kGptEntryTypeSize) == 0 || Last < First) {
      continue;
    }
    PartitionEntry Entry;
    Entry.Number = I + 1;
    Entry.Offset = First * BlockSize;
    Entry.Size = (Last - First + 1) * BlockSize;
    Entry.Type = GuidText(Raw);
    for (const NamedGptType &Known : kGptTypes) {
      if (Entry.Type == Known.Guid) {
        Entry.TypeName = Known.Name;
      }
    }
    Out->push_back(Entry);
  }
  return true;
}

// The MBR's partitions: the four primary slots, then the logical
// partitions. False when sector 0 holds no MBR.
bool ReadMbr(ImageReader &Reader, uint32_t BlockSize, std::vector<PartitionEntry> *Out) {
  std::vector<uint8_t> Sector;
  if (!Reader.Read(0, kSectorSize, &Sector) || !HasBootSignature(Sector)) {
    return false;
  }
  std::optional<uint64_t> ExtendedStart;
  for (uint32_t I = 0; I < kMbrPrimaryCount; I++) {
    const uint8_t *Raw = &Sector[kMbrEntries + I * kMbrEntrySize];
    uint8_t Type = Raw[4];
    uint64_t First = Le(Raw + 8, 4);
    uint64_t Count = Le(Raw + 12, 4);
    if (IsExtended(Type) && !ExtendedStart) {
      ExtendedStart = First;
    }
    if (Type != 0 && Type != kMbrTypeGptProtective && Count != 0 && !IsExtended(Type)) {
      Out->push_back(MbrEntry(I + 1, Type, First, Count, BlockSize));
    }
  }
  uint64_t Link = 0;
  for (uint32_t N = 0; ExtendedStart && N < kMaxLogicalPartitions; N++) {
    uint64_t Ebr = *ExtendedStart + Link;
    std::vector<uint8_t> Record;
    if (!Reader.Read(Ebr * BlockSize, kSectorSize, &Record) || !HasBootSignature(Record)) {
      break;
    }
    const uint8_t *Logical = &Record[kMbrEntries];
    const uint8_t *Next = &Record[kMbrEntries + kMbrEntrySize];
    if (Logical[4] != 0 && Le(Logical + 12, 4) != 0) {
      Out->push_back(MbrEntry(kFirstLogicalNumber + N, Logical[4], Ebr + Le(Logical + 8, 4), Le(Logical + 12, 4),
                              BlockSize));
    }
    Link = Le(Next + 8, 4);
    if (!IsExtended(Next[4]) || Link == 0) {
      break;
    }
  }
  return true;
}

}  // namespace

bool ImageReader::Read(uint64_t Offset, size_t Size, std::vector<uint8_t> *Out) {
  Out->assign(Size, 0);
  File_.clear();
  File_.seekg(static_cast<std::streamoff>(Offset));
  File_.read(reinterpret_cast<char *>(Out->data()), static_cast<std::streamsize>(Size));
  return File_.gcount() == static_cast<std::streamsize>(Size);
}

const char *TableName(TableKind Kind) {
  switch (Kind) {
    case TableKind::Mbr:
      return "MBR";
    case TableKind::Gpt:
      return "GPT";
    case TableKind::None:
      break;
  }
  return "no";
}

PartitionTable ReadPartitionTable(ImageReader &Reader, std::optional<uint32_t> BlockSize) {
  PartitionTable Table;
  Table.BlockSize = BlockSize.value_or(kSectorSize);
  for (uint32_t Candidate : kGptBlockSizes) {
    if (BlockSize && *BlockSize != Candidate) {
      continue;
    }
    if (ReadGpt(Reader, Candidate, &Table.Entries)) {
      Table.Kind = TableKind::Gpt;
      Table.BlockSize = Candidate;
      return Table;
    }
  }
  if (BlockSize && *BlockSize != kSectorSize && ReadGpt(Reader, *BlockSize, &Table.Entries)) {
    Table.Kind = TableKind::Gpt;
    return Table;
  }
  // A volume's own boot sector carries the same signature as an MBR; its
  // "entries" are boot code, so no table is read where a file system starts.
  if (FileSystemAt(Reader, 0).empty() && ReadMbr(Reader, Table.BlockSize, &Table.Entries)) {
    Table.Kind = TableKind::Mbr;
  }
  return Table;
}

bool FindVolume(const std::string &Image, std::optional<uint32_t> PartitionNumber, std::optional<uint32_t> BlockSize,
                VolumePlace *Out, std::string *Error) {
  ImageReader Reader(Image);
  Out->BlockSize = BlockSize.value_or(kSectorSize);
  if (!PartitionNumber && FileSystemAt(Reader, 0) == "NTFS") {
    Out->Found = true;
    return true;
  }
  PartitionTable Table = ReadPartitionTable(Reader, BlockSize);
  Out->Table = Table.Kind;
  if (Table.Kind == TableKind::Gpt) {
    Out->BlockSize = BlockSize.value_or(Table.BlockSize);
  }
  for (const PartitionEntry &Entry : Table.Entries) {
    bool Wanted = PartitionNumber ? Entry.Number == *PartitionNumber : FileSystemAt(Reader, Entry.Offset) == "NTFS";
    if (Wanted) {
      Out->Offset = Entry.Offset;
      Out->Size = Entry.Size;
      Out->Partition = Entry.Number;
      Out->Found = FileSystemAt(Reader, Entry.Offset) == "NTFS";
      return true;
    }
  }
  if (PartitionNumber) {
    *Error = Table.Kind == TableKind::None ? "no partition table, so no partition " + std::to_string(*PartitionNumber)
                                           : "no partition " + std::to_string(*PartitionNumber) + " in its " +
                                                 TableName(Table.Kind) + " partition table";
    return false;
  }
  // No NTFS partition: the driver is shown the image as it is and refuses it.
  return true;
}

}  // namespace korrin
