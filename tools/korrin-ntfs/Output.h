// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the commands print: one line per record, as text or as a JSON object.

#pragma once

#include <cstdint>
#include <string>

#include "PartitionTable.h"
#include "Uefi.h"

namespace korrin {

// The fixed part of an EFI_FILE_INFO and its name, in UTF-8.
struct FileRecord {
  uint64_t Size = 0;
  uint64_t FileSize = 0;
  uint64_t PhysicalSize = 0;
  EFI_TIME CreateTime = {};
  EFI_TIME LastAccessTime = {};
  EFI_TIME ModificationTime = {};
  uint64_t Attribute = 0;
  std::string FileName;  // UTF-8, for text
  std::u16string Name;   // the units as the driver gave them, for JSON and Open
};

struct VolumeRecord {
  std::string VolumeLabel;
  std::u16string Label;  // the label's units
  uint64_t VolumeSize = 0;
  uint32_t BlockSize = 0;  // EFI_FILE_SYSTEM_INFO's field: the cluster size
  uint32_t SectorSize = 0;
  bool ReadOnly = false;
  uint64_t FreeSpace = 0;
  std::string DriverName;
  std::string ControllerName;
};

// A line of partitions: the entry, its table's name, the file system found.
struct PartitionRecord {
  std::string Table;
  PartitionEntry Entry;
  std::string FileSystem;
};

// YYYY-MM-DDTHH:MM:SS.nnnnnnnnn (wider fields where a value needs more digits)
std::string FormatTime(const EFI_TIME &Time);

// JSON objects, one line each, without the newline. Path is added when not null.
std::string FileJson(const FileRecord &Record, const std::u16string *Path);
std::string VolumeJson(const VolumeRecord &Record);
std::string PartitionJson(const PartitionRecord &Record);

// Text: "drhsa SIZE MODIFIED NAME" for a listing line (Name: the name or
// the path), appended to Out without the newline; "Key: value" lines for
// stat and info.
void AppendFileLine(std::string &Out, const FileRecord &Record, const std::string &Name);
std::string FileText(const FileRecord &Record);
std::string VolumeText(const VolumeRecord &Record);
// "NUMBER TABLE OFFSET SIZE FILESYSTEM TYPE [TYPENAME]" under kPartitionHeader.
std::string PartitionText(const PartitionRecord &Record);
extern const char kPartitionHeader[];

}  // namespace korrin
