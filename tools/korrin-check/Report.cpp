// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Report.h"

// Both tables stay null until ReportOpen fills them in, and console output goes through
// gCheckSystemTable, so ReportOpen has to run before the first report.
EFI_SYSTEM_TABLE *gCheckSystemTable = nullptr;
EFI_BOOT_SERVICES *gCheckBootServices = nullptr;

namespace {

// Null means no log is open, in which case ReportWrite prints to the console only.
EFI_FILE_PROTOCOL *gLog = nullptr;
// UEFI accepts the create bit only in combination with read and write.
constexpr UINT64 kCreateMode = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

void ConsoleWrite(const CHAR8 *Utf8, UINTN Length) {
  // The console takes UCS-2; non-ASCII bytes are shown as '?', the log keeps them.
  CHAR16 Wide[256];
  UINTN Used = 0;
  // The extra pass at I == Length prints the tail and breaks before Utf8[Length] is read.
  for (UINTN I = 0; I <= Length; I++) {
    if (I == Length || Used == 253) {
      Wide[Used] = 0;
      gCheckSystemTable->ConOut->OutputString(gCheckSystemTable->ConOut, Wide);
      Used = 0;
      if (I == Length) {
        break;
      }
    }
    UINT8 Byte = static_cast<UINT8>(Utf8[I]);
    if (Byte == '\n') {
      // The UEFI console moves down on a line feed without returning to column zero, hence the
      // added carriage return.
      Wide[Used++] = u'\r';
    }
    Wide[Used++] = Byte < 0x80 ? Byte : u'?';
  }
}

}  // namespace

void Line::Put(CHAR8 Byte) {
  // One byte is reserved for the terminator; once the buffer is full, further bytes are dropped
  // silently.
  if (Length_ + 1 < kCapacity) {
    Buffer_[Length_++] = Byte;
    Buffer_[Length_] = 0;
  }
}

Line &Line::Text(const CHAR8 *Ascii) {
  while (*Ascii != 0) {
    Put(*Ascii++);
  }
  return *this;
}

Line &Line::Text(const CHAR16 *Ucs2) {
  for (; *Ucs2 != 0; Ucs2++) {
    UINT32 Unit = *Ucs2;
    if (Unit < 0x80) {
      Put(CHAR8(Unit));
    } else if (Unit < 0x800) {
      // Two-byte UTF-8: 0x00E9 becomes 0xC3 0xA9.
      Put(CHAR8(0xC0 | (Unit >> 6)));
      Put(CHAR8(0x80 | (Unit & 0x3F)));
    } else {
      Put(CHAR8(0xE0 | (Unit >> 12)));
      Put(CHAR8(0x80 | ((Unit >> 6) & 0x3F)));
      Put(CHAR8(0x80 | (Unit & 0x3F)));
    }
  }
  return *this;
}

Line &Line::Dec(UINT64 Value) { return Dec(Value, 1); }

Line &Line::Dec(UINT64 Value, UINTN Width) {
  // The largest UINT64 has 20 decimal digits. They are produced lowest first and emitted in
  // reverse.
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  // Width is a minimum: Dec(7, 2) gives "07", while longer values are never cut. A Width above 21
  // adds no padding.
  for (; Width > Count && Width <= sizeof(Digits); Width--) {
    Put('0');
  }
  while (Count > 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

Line &Line::Time(const EFI_TIME &T) {
  Dec(T.Year, 4).Text("-").Dec(T.Month, 2).Text("-").Dec(T.Day, 2).Text("T");
  // Nine digits keep the fraction correct: 5000000 ns must read ".005000000".
  return Dec(T.Hour, 2).Text(":").Dec(T.Minute, 2).Text(":").Dec(T.Second, 2).Text(".").Dec(T.Nanosecond, 9);
}

Line &Line::Hex(UINT64 Value) {
  const CHAR8 *Digits = "0123456789ABCDEF";
  Text("0x");
  bool Started = false;
  for (INT32 Shift = 60; Shift >= 0; Shift -= 4) {
    UINT32 Nibble = (Value >> Shift) & 0xF;
    // Leading zeros are skipped, but the last nibble is always written, so 0 gives "0x0" and 0xA0
    // keeps its final zero.
    if (Nibble != 0 || Started || Shift == 0) {
      Put(Digits[Nibble]);
      Started = true;
    }
  }
  return *this;
}

EFI_STATUS ReportOpen(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *FileName) {
  // Stored before anything can fail, so console reporting works even when the log can't be opened.
  gCheckSystemTable = SystemTable;
  gCheckBootServices = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gCheckBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                        reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  // The log goes on the volume the image was loaded from.
  Status = gCheckBootServices->HandleProtocol(Image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                             reinterpret_cast<VOID **>(&Fs));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Replace an old log: open it, delete it, create it afresh.
  EFI_FILE_PROTOCOL *Old = nullptr;
  if (!EFI_ERROR(Root->Open(Root, &Old, const_cast<CHAR16 *>(FileName), kCreateMode, 0))) {
    // Opening an existing file does not truncate it, so a shorter report would keep the old tail.
    // Delete also closes the handle.
    Old->Delete(Old);
  }
  Status = Root->Open(Root, &gLog, const_cast<CHAR16 *>(FileName), kCreateMode, 0);
  Root->Close(Root);
  return Status;
}

void ReportWrite(const Line &Text) {
  CHAR8 Newline = '\n';
  if (gLog != nullptr) {
    UINTN Size = Text.Length();
    gLog->Write(gLog, &Size, const_cast<CHAR8 *>(Text.Bytes()));
    // Write updates Size with the count written, so it is set again.
    Size = 1;
    gLog->Write(gLog, &Size, &Newline);
  }
  ConsoleWrite(Text.Bytes(), Text.Length());
  ConsoleWrite(&Newline, 1);
}

void ReportClose() {
  if (gLog != nullptr) {
    gLog->Flush(gLog);
    gLog->Close(gLog);
    // Makes a second call harmless and turns later reports into console-only output.
    gLog = nullptr;
  }
}

bool ReportStatus(const CHAR8 *Name, EFI_STATUS Got, EFI_STATUS Want) {
  Line Out;
  Out.Text("CHECK ").Text(Name);
  // The match is exact, so an expected error code passes and an unexpected warning fails.
  if (Got == Want) {
    Out.Text(" PASS");
  } else {
    Out.Text(" FAIL got ").Hex(Got).Text(" want ").Hex(Want);
  }
  ReportWrite(Out);
  return Got == Want;
}

bool ReportTrue(const CHAR8 *Name, bool Passed, const CHAR8 *Detail) {
  Line Out;
  Out.Text("CHECK ").Text(Name).Text(Passed ? " PASS" : " FAIL ");
  if (!Passed) {
    Out.Text(Detail);
  }
  ReportWrite(Out);
  return Passed;
}

bool StrEqual(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  // Equal only if both strings ended together: "ab" against "abc" stops at 0 versus 'c'.
  return *A == *B;
}

// Counts CHAR16 units, not bytes, without the terminator.
UINTN StrLength(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) {
    N++;
  }
  return N;
}
