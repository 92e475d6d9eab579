// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The check application's output: one line per check, written as UTF-8 to a
// log file on the system partition (which the host reads back with mtools)
// and echoed to the console.

#pragma once

#include "Uefi.h"

class Line {
public:
  Line &Text(const CHAR8 *Ascii);
  Line &Text(const CHAR16 *Ucs2);  // written as UTF-8
  Line &Dec(UINT64 Value);
  Line &Dec(UINT64 Value, UINTN Width);  // zero-padded to at least Width digits
  Line &Time(const EFI_TIME &Time);      // YYYY-MM-DDTHH:MM:SS.NNNNNNNNN
  Line &Hex(UINT64 Value);
  const CHAR8 *Bytes() const { return Buffer_; }
  UINTN Length() const { return Length_; }

private:
  void Put(CHAR8 Byte);
  static constexpr UINTN kCapacity = 1024;
  CHAR8 Buffer_[kCapacity] = {};
  UINTN Length_ = 0;
};

// Opens (replacing) the log file on the device the application was loaded from.
EFI_STATUS ReportOpen(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *FileName);
void ReportWrite(const Line &Text);
void ReportClose();

// Writes "CHECK <name> PASS" or "CHECK <name> FAIL got <status> want <status>".
bool ReportStatus(const CHAR8 *Name, EFI_STATUS Got, EFI_STATUS Want);
// Writes "CHECK <name> PASS" or "CHECK <name> FAIL <detail>".
bool ReportTrue(const CHAR8 *Name, bool Passed, const CHAR8 *Detail);

// UCS-2 strings, for the applications that share this log.
bool StrEqual(const CHAR16 *A, const CHAR16 *B);
UINTN StrLength(const CHAR16 *S);

extern EFI_SYSTEM_TABLE *gCheckSystemTable;
extern EFI_BOOT_SERVICES *gCheckBootServices;
