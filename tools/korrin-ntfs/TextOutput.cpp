// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Listing lines are built by hand into the caller's string: a large
// directory prints one per entry, and formatting each field through stdio
// would cost more than reading the entry through the driver.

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

// The widest fields: a 64-bit number has at most 20 digits, a time at most
// 5 + 5 x 3 + 10 digits (year, month to second, nanosecond) and 6
// separators.
constexpr size_t kMaxDigits = 20;
constexpr size_t kMaxTimeChars = 5 + 5 * 3 + 10 + 6;
constexpr size_t kAttributeChars = sizeof(kLetters) / sizeof(kLetters[0]);
constexpr uint64_t kRadix = 10;

char *PutLetters(char *At, uint64_t Attribute) {
  for (const AttributeLetter &Entry : kLetters) {
    *At++ = (Attribute & Entry.Bit) != 0 ? Entry.Letter : '-';
  }
  return At;
}

std::string Letters(uint64_t Attribute) {
  char Text[kAttributeChars];
  return std::string(Text, PutLetters(Text, Attribute));
}

// Value in decimal at At, padded with leading zeros to at least Width
// digits; returns the end. The digits are written from the last one back.
char *PutDecimal(char *At, uint64_t Value, size_t Width = 1) {
  size_t Count = 1;
  for (uint64_t Rest = Value / kRadix; Rest != 0; Rest /= kRadix) {
    Count++;
  }
  char *End = At + (Count > Width ? Count : Width);
  for (char *Digit = End; Digit != At; Value /= kRadix) {
    *--Digit = static_cast<char>('0' + Value % kRadix);
  }
  return End;
}

constexpr uint64_t PowerOfTen(size_t Exponent) { return Exponent == 0 ? 1 : kRadix * PowerOfTen(Exponent - 1); }

// "00" to "99": two digits per step.
struct DigitPairs {
  char Text[2 * kRadix * kRadix];
  constexpr DigitPairs() : Text() {
    for (size_t I = 0; I < kRadix * kRadix; I++) {
      Text[2 * I] = static_cast<char>('0' + I / kRadix);
      Text[2 * I + 1] = static_cast<char>('0' + I % kRadix);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// A time field of Width digits: the usual values take a loop the compiler
// unrolls, anything wider the general path.
template <size_t Width> char *PutField(char *At, uint32_t Value) {
  if (Value >= PowerOfTen(Width)) {
    return PutDecimal(At, Value, Width);
  }
  char *Digit = At + Width;
  for (size_t Left = Width; Left >= 2; Left -= 2) {
    Digit -= 2;
    Digit[0] = kDigitPairs.Text[2 * (Value % (kRadix * kRadix))];
    Digit[1] = kDigitPairs.Text[2 * (Value % (kRadix * kRadix)) + 1];
    Value /= kRadix * kRadix;
  }
  if (Width % 2 != 0) {
    *--Digit = static_cast<char>('0' + Value);
  }
  return At + Width;
}

char *PutTime(char *At, const EFI_TIME &Time) {
  At = PutField<4>(At, Time.Year);
  *At++ = '-';
  At = PutField<2>(At, Time.Month);
  *At++ = '-';
  At = PutField<2>(At, Time.Day);
  *At++ = 'T';
  At = PutField<2>(At, Time.Hour);
  *At++ = ':';
  At = PutField<2>(At, Time.Minute);
  *At++ = ':';
  At = PutField<2>(At, Time.Second);
  *At++ = '.';
  return PutField<9>(At, Time.Nanosecond);
}

}  // namespace

std::string FormatTime(const EFI_TIME &Time) {
  char Text[kMaxTimeChars];
  return std::string(Text, PutTime(Text, Time));
}

void AppendFileLine(std::string &Out, const FileRecord &Record, const std::string &Name) {
  char Text[kAttributeChars + 1 + kMaxDigits + 1 + kMaxTimeChars + 1];
  char *At = PutLetters(Text, Record.Attribute);
  *At++ = ' ';
  At = PutDecimal(At, Record.FileSize);
  *At++ = ' ';
  At = PutTime(At, Record.ModificationTime);
  *At++ = ' ';
  Out.append(Text, At);
  Out += Name;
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
         "ClusterSize: " + std::to_string(Record.BlockSize) + "\n" +
         "SectorSize: " + std::to_string(Record.SectorSize) + "\n" +
         "ReadOnly: " + (Record.ReadOnly ? "true" : "false") + "\n" +
         "FreeSpace: " + std::to_string(Record.FreeSpace) + "\n" +  //
         "DriverName: " + Record.DriverName + "\n" +                //
         "ControllerName: " + Record.ControllerName;
}

std::string PartitionText(const PartitionRecord &Record) {
  char Text[160];
  std::snprintf(Text, sizeof(Text), "%-3u %-4s %14llu %14llu %-6s ", Record.Entry.Number, Record.Table.c_str(),
                static_cast<unsigned long long>(Record.Entry.Offset),
                static_cast<unsigned long long>(Record.Entry.Size),
                Record.FileSystem.empty() ? "-" : Record.FileSystem.c_str());
  std::string Line = std::string(Text) + Record.Entry.Type;
  if (!Record.Entry.TypeName.empty()) {
    Line += " " + Record.Entry.TypeName;
  }
  return Line;
}

const char kPartitionHeader[] = "#   table         offset           size holds  type";

}  // namespace korrin
