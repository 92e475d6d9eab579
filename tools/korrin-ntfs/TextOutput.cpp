// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <cstdio>

#include "Output.h"

namespace korrin {

namespace {

struct AttributeLetter {
  uint64_t Bit;
  char Letter;
};
const AttributeLetter kLetters[] = {{EFI_FILE_DIRECTORY, 'd'},
                                    {EFI_FILE_READ_ONLY, 'r'},
                                    {EFI_FILE_HIDDEN, 'h'},
                                    {EFI_FILE_SYSTEM, 's'},
                                    {EFI_FILE_ARCHIVE, 'a'}};

std::string Letters(uint64_t Attribute) {
  std::string Out;
  for (const AttributeLetter &Entry : kLetters) {
    Out += (Attribute & Entry.Bit) != 0 ? Entry.Letter : '-';
  }
  return Out;
}

}  // namespace

std::string FormatTime(const EFI_TIME &Time) {
  char Text[48];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02uT%02u:%02u:%02u.%09u", unsigned{Time.Year}, unsigned{Time.Month},
                unsigned{Time.Day}, unsigned{Time.Hour}, unsigned{Time.Minute}, unsigned{Time.Second},
                unsigned{Time.Nanosecond});
  return Text;
}

std::string FileLine(const FileRecord &Record, const std::string &Name) {
  return Letters(Record.Attribute) + " " + std::to_string(Record.FileSize) + " " +
         FormatTime(Record.ModificationTime) + " " + Name;
}

std::string FileText(const FileRecord &Record) {
  char Attribute[32];
  std::snprintf(Attribute, sizeof(Attribute), "0x%llx (%s)", static_cast<unsigned long long>(Record.Attribute),
                Letters(Record.Attribute).c_str());
  return "FileName: " + Record.FileName + "\n" +            //
         "FileSize: " + std::to_string(Record.FileSize) + "\n" +  //
         "PhysicalSize: " + std::to_string(Record.PhysicalSize) + "\n" +
         "Attribute: " + Attribute + "\n" +  //
         "CreateTime: " + FormatTime(Record.CreateTime) + "\n" +
         "LastAccessTime: " + FormatTime(Record.LastAccessTime) + "\n" +
         "ModificationTime: " + FormatTime(Record.ModificationTime);
}

std::string VolumeText(const VolumeRecord &Record) {
  return "VolumeLabel: " + Record.VolumeLabel + "\n" +  //
         "VolumeSize: " + std::to_string(Record.VolumeSize) + "\n" +
         "BlockSize: " + std::to_string(Record.BlockSize) + "\n" +  //
         "ReadOnly: " + (Record.ReadOnly ? "true" : "false") + "\n" +
         "FreeSpace: " + std::to_string(Record.FreeSpace) + "\n" +  //
         "DriverName: " + Record.DriverName + "\n" +                //
         "ControllerName: " + Record.ControllerName;
}

}  // namespace korrin
