// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The check application: run inside real firmware after the driver is
// loaded and connected, it finds the driver's file systems and exercises
// through them what the UEFI Shell does not. Every result is one line:
//   CHECK <name> PASS | FAIL <detail>
//   VOLUME <n> <label>            a volume of ours, numbered from 0
//   GEOMETRY <n> <volume size> <block size>   from EFI_FILE_SYSTEM_INFO
//   CONTROLLER <n> <name>         the controller name once the volume is open
//   DIR <n> <path>                every directory below the root
//   INFO <n> <size> <physical size> <attribute hex> <create> <modify> <access> <path>
//                                 every entry as its directory lists it
//   OWN <n> <create> <modify> <access> <path>   an entry whose handle reports
//                                 other times than its listing (the file's
//                                 own, where the index keeps older ones)
//   FILE <n> <size> <sha256> <path>  every file, read in odd-sized pieces; a
//                                 file above 256 MiB has "-" for its hash
//   BIGREAD <n> <offset> <length> <sha256> <path>   sampled reads of a file
//                                 above 256 MiB (length: the bytes returned)
//   WIDE <entries> <folded units>  the volume labelled "Wide": the entries
//                                 of its 10,000-entry directory, and the
//                                 non-ASCII units its case checks folded
//   END
// The host compares these lines with the volumes' manifests.

#include "Report.h"
#include "Sha256.h"

namespace {

constexpr const CHAR16 *kDriverName = u"Korrin NTFS Driver";
constexpr const CHAR16 *kControllerPrefix = u"NTFS File System [";
constexpr const CHAR16 *kUnmountedName = u"NTFS File System";
constexpr const CHAR8 *kLanguage = "en-US";
constexpr const CHAR16 *kLogName = u"check.log";
constexpr UINT64 kFourGiB = 0x100000000ull;
constexpr UINT64 kSeekToEnd = 0xFFFFFFFFFFFFFFFFull;
constexpr UINTN kPieceSizes[] = {1, 7, 4095, 4097, 65537};
constexpr UINTN kLargestPiece = 65537;
constexpr UINTN kInfoBytes = 1024;
constexpr UINTN kInfoOffset = (kLargestPiece + 7) & ~UINTN(7);  // keeps the records aligned
constexpr UINTN kPathUnits = 1024;
constexpr UINTN kBigReadBytes = 8192;
// More entries than any test volume's directory holds: a listing that never
// ends is reported instead of running until the firmware test's timeout.
constexpr UINTN kMaxEntries = 100000;
// Deeper than any test volume's tree: a walk that goes on below it is led
// round in circles by the names it was given.
constexpr UINTN kMaxDepth = 64;
constexpr UINT64 kMiB = 0x100000;
// Files above 256 MiB are too slow to read whole under emulation: they are
// sampled at the start, in the middle, across the 4 GiB line, 1 MiB beyond
// it and at the end (the last read asks for more than is left).
constexpr UINT64 kSampledFileBytes = 256 * kMiB;
constexpr UINT64 kBigReadOffsets[] = {0, kFourGiB - 4096, kFourGiB + 12345, kFourGiB + kMiB - 4096};
constexpr UINT64 kBigReadTails[] = {kBigReadBytes, 100};
// Attribute bits Open refuses: the reserved bit and any above the archive bit.
constexpr UINT64 kAttributeAboveArchive = 0x40;
// EFI_FILE_INFO: Size, FileSize and PhysicalSize, then the times, Attribute and FileName.
constexpr UINTN kInfoTimesOffset = offsetof(EFI_FILE_INFO, CreateTime);
constexpr UINTN kInfoAttributeOffset = offsetof(EFI_FILE_INFO, Attribute);
// An information type of our own, which no file system answers.
constexpr EFI_GUID kUnknownInfoType = {0x4b6f7272, 0x696e, 0x4e54, {0x46, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// The wide test volume is not walked: its 10,000-entry directory is listed
// in order, and every kWideSample-th name opened in other letter cases, as
// the volume's own $UpCase table folds them.
constexpr const CHAR16 *kWideLabel = u"Wide";
constexpr const CHAR16 *kWideDirectory = u"w10000";
constexpr UINTN kWideSample = 50;
constexpr UINTN kUpCaseUnits = 65536;
constexpr UINTN kNameUnits = 256;  // an NTFS name and its terminator

EFI_BOOT_SERVICES *BS() { return gCheckBootServices; }

bool StartsWith(const CHAR16 *S, const CHAR16 *Prefix) {
  for (; *Prefix != 0; S++, Prefix++) {
    if (*S != *Prefix) {
      return false;
    }
  }
  return true;
}

VOID *Allocate(UINTN Size) {
  VOID *Block = nullptr;
  return EFI_ERROR(BS()->AllocatePool(EfiLoaderData, Size, &Block)) ? nullptr : Block;
}

struct Driver {
  EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
  EFI_HANDLE Image = nullptr;
};

// The driver is the image whose component name is ours.
bool FindDriver(Driver *Out) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BS()->LocateHandleBuffer(ByProtocol, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    return false;
  }
  for (UINTN I = 0; I < Count && Out->Names == nullptr; I++) {
    EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
    CHAR16 *Name = nullptr;
    if (!EFI_ERROR(BS()->HandleProtocol(Handles[I], &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&Names))) &&
        !EFI_ERROR(Names->GetDriverName(Names, kLanguage, &Name)) && StrEqual(Name, kDriverName)) {
      Out->Names = Names;
      Out->Image = Handles[I];
    }
  }
  BS()->FreePool(Handles);
  return Out->Names != nullptr;
}

void CheckDriverNames(const Driver &D) {
  CHAR16 *Name = nullptr;
  ReportStatus("driver-name-en-US", D.Names->GetDriverName(D.Names, "en-US", &Name), EFI_SUCCESS);
  ReportTrue("driver-name-text", Name != nullptr && StrEqual(Name, kDriverName), "unexpected driver name");
  ReportStatus("driver-name-fr-FR", D.Names->GetDriverName(D.Names, "fr-FR", &Name), EFI_UNSUPPORTED);
}

// Reads the whole file in pieces of varying odd sizes and hashes it.
EFI_STATUS HashFile(EFI_FILE_PROTOCOL *File, UINT8 *Buffer, UINT64 *Size, CHAR8 Hex[65]) {
  Sha256 Ctx;
  Sha256Init(&Ctx);
  *Size = 0;
  for (UINTN Round = 0;; Round++) {
    UINTN Piece = kPieceSizes[Round % (sizeof(kPieceSizes) / sizeof(kPieceSizes[0]))];
    EFI_STATUS Status = File->Read(File, &Piece, Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Piece == 0) {
      break;
    }
    Sha256Update(&Ctx, Buffer, Piece);
    *Size += Piece;
  }
  Sha256FinalHex(&Ctx, Hex);
  return EFI_SUCCESS;
}

struct VolumeState {
  UINTN Number;
  UINT8 *Buffer;
  EFI_FILE_INFO *Info;
  CHAR16 Path[kPathUnits];
  CHAR16 FirstFile[kPathUnits];  // a non-empty file (a path from the root), for the position checks
  UINT64 FirstFileSize;
  bool DirectoryChecked;
  UINTN Failures;
};

void Fail(VolumeState *V, const CHAR8 *Name, EFI_STATUS Status) {
  V->Failures++;
  Line Out;
  Out.Text("CHECK ").Text(Name).Text(" FAIL ").Hex(Status).Text(" at ").Text(V->Path);
  ReportWrite(Out);
}

// One sampled read of a big file: the bytes returned at Offset and their hash.
void BigRead(VolumeState *V, EFI_FILE_PROTOCOL *File, UINT64 Offset, UINTN Length) {
  EFI_STATUS Status = File->SetPosition(File, Offset);
  if (!EFI_ERROR(Status)) {
    Status = File->Read(File, &Length, V->Buffer);
  }
  if (EFI_ERROR(Status)) {
    Fail(V, "big-read", Status);
    return;
  }
  CHAR8 Hex[65];
  Sha256 Ctx;
  Sha256Init(&Ctx);
  Sha256Update(&Ctx, V->Buffer, Length);
  Sha256FinalHex(&Ctx, Hex);
  Line Big;
  Big.Text("BIGREAD ").Dec(V->Number).Text(" ").Dec(Offset).Text(" ").Dec(Length).Text(" ").Text(Hex).Text(" ");
  Big.Text(V->Path);
  ReportWrite(Big);
}

// A file above 256 MiB: its size from a seek to the end, then sampled reads.
void CheckBigFile(VolumeState *V, EFI_FILE_PROTOCOL *File) {
  UINT64 Size = 0;
  EFI_STATUS Status = File->SetPosition(File, kSeekToEnd);
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &Size);
  }
  if (EFI_ERROR(Status)) {
    Fail(V, "big-size", Status);
    return;
  }
  Line Out;
  Out.Text("FILE ").Dec(V->Number).Text(" ").Dec(Size).Text(" - ").Text(V->Path);
  ReportWrite(Out);
  for (UINT64 Offset : kBigReadOffsets) {
    if (Offset + kBigReadBytes <= Size) {
      BigRead(V, File, Offset, kBigReadBytes);
    }
  }
  BigRead(V, File, Size / 2 + 1, kBigReadBytes);
  for (UINT64 Tail : kBigReadTails) {
    BigRead(V, File, Size - Tail, kBigReadBytes);
  }
}

void CheckFile(VolumeState *V, EFI_FILE_PROTOCOL *File, UINT64 ListedSize) {
  if (ListedSize > kSampledFileBytes) {
    CheckBigFile(V, File);
    return;
  }
  UINT64 Size = 0;
  CHAR8 Hex[65];
  EFI_STATUS Status = HashFile(File, V->Buffer, &Size, Hex);
  if (EFI_ERROR(Status)) {
    Fail(V, "read-file", Status);
    return;
  }
  UINT64 Position = 0;
  Status = File->GetPosition(File, &Position);
  if (EFI_ERROR(Status) || Position != Size) {
    Fail(V, "position-after-read", Status);
  }
  Line Out;
  Out.Text("FILE ").Dec(V->Number).Text(" ").Dec(Size).Text(" ").Text(Hex).Text(" ").Text(V->Path);
  ReportWrite(Out);
  if (Size > 0 && V->FirstFile[0] == 0) {
    // The log's paths use '/'; the file protocol's use '\'.
    for (UINTN I = 0; I < kPathUnits; I++) {
      V->FirstFile[I] = V->Path[I] == u'/' ? u'\\' : V->Path[I];
    }
    V->FirstFileSize = Size;
  }
}

// GetInfo on an opened entry must give the record its directory listed, but
// for the sizes and times: an open file reports its data's own size, which a
// stale index entry (another name of a hard-linked file) does not know, and
// its own times, which the index may keep older. Other times are reported.
void CheckInfoMatchesListing(VolumeState *V, EFI_FILE_PROTOCOL *Child) {
  auto *Own = reinterpret_cast<EFI_FILE_INFO *>(V->Buffer);
  UINTN Size = kInfoBytes;
  EFI_STATUS Status = Child->GetInfo(Child, &EFI_FILE_INFO_ID, &Size, Own);
  if (EFI_ERROR(Status)) {
    Fail(V, "entry-info", Status);
    return;
  }
  const UINT8 *A = reinterpret_cast<const UINT8 *>(Own);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(V->Info);
  bool Same = Size == V->Info->Size && Own->Size == Size;
  for (UINTN I = kInfoAttributeOffset; Same && I < Size; I++) {
    Same = A[I] == B[I];
  }
  if (!Same) {
    Fail(V, "entry-info-matches-listing", EFI_SUCCESS);
    return;
  }
  bool SameTimes = true;
  for (UINTN I = kInfoTimesOffset; SameTimes && I < kInfoAttributeOffset; I++) {
    SameTimes = A[I] == B[I];
  }
  if (!SameTimes) {
    Line Out;
    Out.Text("OWN ").Dec(V->Number).Text(" ").Time(Own->CreateTime).Text(" ").Time(Own->ModificationTime);
    Out.Text(" ").Time(Own->LastAccessTime).Text(" ").Text(V->Path);
    ReportWrite(Out);
  }
}

// The first directory read: a buffer too small for the entry is refused with
// the needed size, and the same entry then comes with a buffer of that size.
void CheckSmallBuffer(VolumeState *V, EFI_FILE_PROTOCOL *Dir) {
  V->DirectoryChecked = true;
  UINTN Size = 1;
  EFI_STATUS Status = Dir->Read(Dir, &Size, V->Info);
  if (Size == 0 && Status == EFI_SUCCESS) {
    return;  // empty directory
  }
  ReportStatus("dir-read-too-small", Status, EFI_BUFFER_TOO_SMALL);
  UINTN Needed = Size;
  ReportTrue("dir-read-needed-size", Needed >= SIZE_OF_EFI_FILE_INFO + 2, "needed size below a record");
  Size = Needed;
  Status = Dir->Read(Dir, &Size, V->Info);
  ReportStatus("dir-read-exact-size", Status, EFI_SUCCESS);
  ReportTrue("dir-read-same-size", Size == Needed && V->Info->Size == Needed, "record size differs");
  Dir->SetPosition(Dir, 0);
}

// The listed record of the entry at V->Path; its times carry no zone.
void ReportListed(VolumeState *V) {
  const EFI_FILE_INFO *Info = V->Info;
  Line Out;
  Out.Text("INFO ").Dec(V->Number).Text(" ").Dec(Info->FileSize).Text(" ").Dec(Info->PhysicalSize).Text(" ");
  Out.Hex(Info->Attribute).Text(" ").Time(Info->CreateTime).Text(" ").Time(Info->ModificationTime).Text(" ");
  Out.Time(Info->LastAccessTime).Text(" ").Text(V->Path);
  ReportWrite(Out);
  const EFI_TIME *Times[] = {&Info->CreateTime, &Info->ModificationTime, &Info->LastAccessTime};
  for (const EFI_TIME *T : Times) {
    if (T->TimeZone != EFI_UNSPECIFIED_TIMEZONE || T->Daylight != 0) {
      Fail(V, "listed-time-zone", EFI_SUCCESS);
    }
  }
}

// A listed name must stand for one path component that leads somewhere new:
// not empty, not "." or "..", no backslash and no slash.
bool IsComponentName(const CHAR16 *Name) {
  if (Name[0] == 0 || StrEqual(Name, u".") || StrEqual(Name, u"..")) {
    return false;
  }
  for (; *Name != 0; Name++) {
    if (*Name == u'\\' || *Name == u'/') {
      return false;
    }
  }
  return true;
}

void WalkDirectory(VolumeState *V, EFI_FILE_PROTOCOL *Dir, UINTN PathLength, UINTN Depth) {
  if (Depth > kMaxDepth) {
    V->Path[PathLength] = 0;
    Fail(V, "walk-without-end", EFI_SUCCESS);
    return;
  }
  if (!V->DirectoryChecked) {
    CheckSmallBuffer(V, Dir);
  }
  for (UINTN Entries = 0;; Entries++) {
    if (Entries == kMaxEntries) {
      V->Path[PathLength] = 0;
      Fail(V, "directory-without-end", EFI_SUCCESS);
      return;
    }
    UINTN Size = kInfoBytes;
    EFI_STATUS Status = Dir->Read(Dir, &Size, V->Info);
    if (EFI_ERROR(Status)) {
      V->Path[PathLength] = 0;
      Fail(V, "read-directory", Status);
      return;
    }
    if (Size == 0) {
      return;
    }
    const CHAR16 *Name = V->Info->FileName;
    // The root's metadata files ($MFT, $LogFile, ...) are not test content.
    if (Depth == 0 && Name[0] == u'$') {
      continue;
    }
    // Below the root the listing opens with "." and "..", as on FAT; they
    // lead back and are not walked.
    if (Depth > 0 && Entries < 2) {
      if (!StrEqual(Name, Entries == 0 ? u"." : u"..") ||
          (V->Info->Attribute & EFI_FILE_DIRECTORY) == 0) {
        V->Path[PathLength] = 0;
        Fail(V, "dot-entries-first", EFI_SUCCESS);
      }
      continue;
    }
    if (!IsComponentName(Name)) {
      V->Path[PathLength] = 0;
      Fail(V, "listed-name-leads-nowhere", EFI_SUCCESS);
      continue;
    }
    UINTN NameLength = StrLength(Name);
    if (PathLength + 1 + NameLength + 1 > kPathUnits) {
      continue;
    }
    V->Path[PathLength] = u'/';
    BS()->CopyMem(&V->Path[PathLength + 1], Name, (NameLength + 1) * sizeof(CHAR16));
    ReportListed(V);
    const bool IsDirectory = (V->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    const UINT64 ListedSize = V->Info->FileSize;
    EFI_FILE_PROTOCOL *Child = nullptr;
    // Reopen by name relative to the directory handle, as a client would.
    CHAR16 Component[kPathUnits];
    BS()->CopyMem(Component, Name, (NameLength + 1) * sizeof(CHAR16));
    Status = Dir->Open(Dir, &Child, Component, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) {
      Fail(V, "open-entry", Status);
      continue;
    }
    CheckInfoMatchesListing(V, Child);
    if (IsDirectory) {
      Line Out;
      Out.Text("DIR ").Dec(V->Number).Text(" ").Text(V->Path);
      ReportWrite(Out);
      WalkDirectory(V, Child, PathLength + 1 + NameLength, Depth + 1);
    } else {
      CheckFile(V, Child, ListedSize);
    }
    Child->Close(Child);
    V->Path[PathLength] = 0;
  }
}

void CheckOpenModes(EFI_FILE_PROTOCOL *Root) {
  struct {
    const CHAR8 *Name;
    UINT64 Mode;
    UINT64 Attributes;
    EFI_STATUS Want;
  } const Cases[] = {
      {"open-mode-0", 0, 0, EFI_INVALID_PARAMETER},
      {"open-mode-write-only", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
      {"open-mode-read-write", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0, EFI_WRITE_PROTECTED},
      {"open-mode-create", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0, EFI_WRITE_PROTECTED},
      {"open-attribute-reserved", EFI_FILE_MODE_READ, EFI_FILE_RESERVED, EFI_NOT_FOUND},
      {"open-attribute-above-archive", EFI_FILE_MODE_READ, kAttributeAboveArchive, EFI_NOT_FOUND},
      {"open-attribute-valid", EFI_FILE_MODE_READ, EFI_FILE_VALID_ATTR, EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    CHAR16 Empty[1] = {0};
    EFI_STATUS Status = Root->Open(Root, &Handle, Empty, Case.Mode, Case.Attributes);
    ReportStatus(Case.Name, Status, Case.Want);
    if (!EFI_ERROR(Status)) {
      Handle->Close(Handle);
    }
  }
}

void CheckVolumeInfo(VolumeState *V, EFI_FILE_PROTOCOL *Root) {
  UINTN Size = 0;
  EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, V->Buffer);
  ReportStatus("fsinfo-too-small", Status, EFI_BUFFER_TOO_SMALL);
  const UINTN Needed = Size;
  Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, V->Buffer);
  ReportStatus("fsinfo", Status, EFI_SUCCESS);
  if (EFI_ERROR(Status)) {
    return;
  }
  auto *Info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(V->Buffer);
  ReportTrue("fsinfo-size", Info->Size == Needed, "Size differs from the needed size");
  ReportTrue("fsinfo-read-only", Info->ReadOnly == TRUE, "not read-only");
  ReportTrue("fsinfo-free-space", Info->FreeSpace == 0, "free space not 0");
  Line Out;
  Out.Text("VOLUME ").Dec(V->Number).Text(" ").Text(Info->VolumeLabel);
  ReportWrite(Out);
  Line Geometry;
  Geometry.Text("GEOMETRY ").Dec(V->Number).Text(" ").Dec(Info->VolumeSize).Text(" ").Dec(Info->BlockSize);
  ReportWrite(Geometry);

  UINT8 *Label = V->Buffer + kInfoBytes;
  UINTN LabelSize = kInfoBytes;
  Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &LabelSize, Label);
  ReportStatus("label", Status, EFI_SUCCESS);
  ReportTrue("label-matches-fsinfo",
             !EFI_ERROR(Status) && StrEqual(reinterpret_cast<CHAR16 *>(Label), Info->VolumeLabel),
             "label differs");
}

// The root's own record: no name, nothing but the directory bit, no size.
void CheckRootInfo(VolumeState *V, EFI_FILE_PROTOCOL *Root) {
  UINTN Size = 0;
  ReportStatus("root-info-too-small", Root->GetInfo(Root, &EFI_FILE_INFO_ID, &Size, V->Info), EFI_BUFFER_TOO_SMALL);
  ReportTrue("root-info-needed-size", Size == SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16), "not a record with an empty name");
  Size = kInfoBytes;
  EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_INFO_ID, &Size, V->Info);
  ReportStatus("root-info", Status, EFI_SUCCESS);
  ReportTrue("root-info-fields",
             !EFI_ERROR(Status) && V->Info->Attribute == EFI_FILE_DIRECTORY && V->Info->FileName[0] == 0 &&
                 V->Info->FileSize == 0,
             "root not a bare nameless directory");
  Size = kInfoBytes;
  ReportStatus("info-unknown-type", Root->GetInfo(Root, &kUnknownInfoType, &Size, V->Info), EFI_UNSUPPORTED);
}

void CheckDirectoryPosition(EFI_FILE_PROTOCOL *Root) {
  UINT64 Position = 0;
  ReportStatus("dir-get-position", Root->GetPosition(Root, &Position), EFI_UNSUPPORTED);
  ReportStatus("dir-set-position-5", Root->SetPosition(Root, 5), EFI_UNSUPPORTED);
  ReportStatus("dir-set-position-0", Root->SetPosition(Root, 0), EFI_SUCCESS);
}

// Position and refused operations on one file of the volume.
void CheckFileOperations(VolumeState *V, EFI_FILE_PROTOCOL *Root) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Root->Open(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0))) {
    ReportTrue("reopen-first-file", false, "cannot reopen");
    return;
  }
  UINT64 Position = 0;
  ReportStatus("seek-end", File->SetPosition(File, kSeekToEnd), EFI_SUCCESS);
  File->GetPosition(File, &Position);
  ReportTrue("seek-end-is-size", Position == V->FirstFileSize, "position is not the file size");
  UINTN Size = 16;
  EFI_STATUS Status = File->Read(File, &Size, V->Buffer);
  ReportTrue("read-at-end", Status == EFI_SUCCESS && Size == 0, "read at the end returned data or an error");
  File->SetPosition(File, V->FirstFileSize + 1);
  Size = 16;
  ReportStatus("read-past-end", File->Read(File, &Size, V->Buffer), EFI_DEVICE_ERROR);
  File->SetPosition(File, V->FirstFileSize / 2);
  File->GetPosition(File, &Position);
  ReportTrue("seek-middle", Position == V->FirstFileSize / 2, "position not kept");

  Size = 1;
  ReportStatus("write-refused", File->Write(File, &Size, V->Buffer), EFI_WRITE_PROTECTED);
  ReportStatus("setinfo-refused", File->SetInfo(File, &EFI_FILE_INFO_ID, kInfoBytes, V->Info), EFI_WRITE_PROTECTED);
  ReportStatus("flush-refused", File->Flush(File), EFI_ACCESS_DENIED);
  ReportStatus("delete-refused", File->Delete(File), EFI_WARN_DELETE_FAILURE);
  // Delete closed the handle; the file is still there.
  Status = Root->Open(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0);
  ReportStatus("file-survives-delete", Status, EFI_SUCCESS);
  if (!EFI_ERROR(Status)) {
    File->Close(File);
  }
}

// Revision 2 of the file protocol: every call done before it returns.
// Blocking (no event) the call answers the status; with an event the token
// holds it, the event is signalled and the call answers EFI_SUCCESS. The
// bytes ReadEx gives are those Read gives.
void CheckTokenCalls(VolumeState *V, EFI_FILE_PROTOCOL *Root) {
  ReportTrue("revision-2", Root->Revision == EFI_FILE_PROTOCOL_REVISION2 && Root->OpenEx != nullptr &&
                               Root->ReadEx != nullptr && Root->WriteEx != nullptr && Root->FlushEx != nullptr,
             "not a revision-2 table");
  EFI_EVENT Event = nullptr;
  if (!ReportStatus("token-event", BS()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS)) {
    return;
  }
  const UINTN Length = V->FirstFileSize < kBigReadBytes ? static_cast<UINTN>(V->FirstFileSize) : kBigReadBytes;
  UINT8 *Expected = V->Buffer;
  UINT8 *Got = V->Buffer + kBigReadBytes;
  EFI_FILE_PROTOCOL *File = nullptr;
  UINTN Size = Length;
  bool Read = !EFI_ERROR(Root->Open(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0)) &&
              !EFI_ERROR(File->Read(File, &Size, Expected)) && Size == Length;
  if (File != nullptr) {
    File->Close(File);
  }
  ReportTrue("token-reference-read", Read, "the first file does not read");
  for (int Pass = 0; Pass < 2; Pass++) {
    const bool WithEvent = Pass == 1;
    EFI_FILE_IO_TOKEN Token = {};
    Token.Event = WithEvent ? Event : nullptr;
    auto Signalled = [&] { return BS()->CheckEvent(Event) == (WithEvent ? EFI_SUCCESS : EFI_NOT_READY); };
    auto Answered = [&](EFI_STATUS Returned, EFI_STATUS Want) {
      return Token.Status == Want && Returned == (WithEvent ? EFI_SUCCESS : Want) && Signalled();
    };
    File = nullptr;
    Token.Status = EFI_NOT_READY;
    EFI_STATUS Status = Root->OpenEx(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0, &Token);
    if (!ReportTrue(WithEvent ? "openex-event" : "openex-blocking", Answered(Status, EFI_SUCCESS) && File != nullptr,
                    "not opened, or not answered through the token")) {
      continue;
    }
    Token.Status = EFI_NOT_READY;
    Token.BufferSize = Length;
    Token.Buffer = Got;
    Status = File->ReadEx(File, &Token);
    bool Same = Answered(Status, EFI_SUCCESS) && Token.BufferSize == Length;
    for (UINTN I = 0; Same && I < Length; I++) {
      Same = Got[I] == Expected[I];
    }
    ReportTrue(WithEvent ? "readex-event" : "readex-blocking", Same, "other bytes, or not answered through the token");
    Token.Status = EFI_NOT_READY;
    ReportTrue(WithEvent ? "flushex-event" : "flushex-blocking",
               Answered(File->FlushEx(File, &Token), EFI_ACCESS_DENIED), "not refused through the token");
    Token.Status = EFI_NOT_READY;
    Token.BufferSize = 1;
    Status = File->WriteEx(File, &Token);
    ReportTrue(WithEvent ? "writeex-event" : "writeex-blocking",
               Status == EFI_WRITE_PROTECTED && Token.Status == EFI_NOT_READY &&
                   BS()->CheckEvent(Event) == EFI_NOT_READY,
               "not refused as Write is");
    File->Close(File);
  }
  BS()->CloseEvent(Event);
}

// Connected again, the controller carries a fresh volume: unnamed until its
// first OpenVolume, named with its size after it.
void CheckReconnect(VolumeState *V, EFI_HANDLE Controller, const Driver &D) {
  ReportStatus("reconnect", BS()->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (!ReportStatus("reconnect-file-system",
                    BS()->HandleProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Fs)),
                    EFI_SUCCESS)) {
    return;
  }
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = D.Names->GetControllerName(D.Names, Controller, nullptr, kLanguage, &Name);
  ReportTrue("controller-name-unmounted", !EFI_ERROR(Status) && StrEqual(Name, kUnmountedName),
             "not the name of an unmounted volume");
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!ReportStatus("reconnect-open-volume", Fs->OpenVolume(Fs, &Root), EFI_SUCCESS)) {
    return;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = V->FirstFile[0] == 0 ? EFI_SUCCESS : Root->Open(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0);
  ReportStatus("reconnect-open-file", Status, EFI_SUCCESS);
  if (File != nullptr) {
    File->Close(File);
  }
  Root->Close(Root);
}

// Handles outlive the driver's binding: after a disconnect they answer EFI_NO_MEDIA.
void CheckDisconnect(VolumeState *V, EFI_HANDLE Controller, const Driver &D, EFI_FILE_PROTOCOL *Root) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (V->FirstFile[0] == 0 || EFI_ERROR(Root->Open(Root, &File, V->FirstFile, EFI_FILE_MODE_READ, 0))) {
    File = nullptr;
  }
  EFI_STATUS Status = BS()->DisconnectController(Controller, D.Image, nullptr);
  ReportStatus("disconnect", Status, EFI_SUCCESS);
  if (File != nullptr) {
    UINTN Size = 16;
    ReportStatus("read-after-disconnect", File->Read(File, &Size, V->Buffer), EFI_NO_MEDIA);
    Size = kInfoBytes;
    ReportStatus("getinfo-after-disconnect", File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, V->Info), EFI_NO_MEDIA);
    ReportStatus("close-after-disconnect", File->Close(File), EFI_SUCCESS);
  }
  UINTN Size = kInfoBytes;
  ReportStatus("dir-read-after-disconnect", Root->Read(Root, &Size, V->Info), EFI_NO_MEDIA);
  ReportStatus("set-position-after-disconnect", Root->SetPosition(Root, 0), EFI_NO_MEDIA);
  EFI_FILE_PROTOCOL *Opened = nullptr;
  ReportStatus("open-after-disconnect", Root->Open(Root, &Opened, V->FirstFile, EFI_FILE_MODE_READ, 0), EFI_NO_MEDIA);
  ReportStatus("root-close-after-disconnect", Root->Close(Root), EFI_SUCCESS);
  CheckReconnect(V, Controller, D);
}

// Whether the volume is the wide test volume, by its label.
bool IsWideVolume(VolumeState *V, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
    return false;
  }
  UINTN Size = kInfoBytes;
  EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, V->Info);
  Root->Close(Root);
  return !EFI_ERROR(Status) && StrEqual(reinterpret_cast<CHAR16 *>(V->Info), kWideLabel);
}

// The volume's $UpCase table read through the driver (nullptr when it
// cannot be read whole); the caller frees it.
UINT16 *ReadUpCase(EFI_FILE_PROTOCOL *Root) {
  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 Name[] = u"$UpCase";
  if (EFI_ERROR(Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0))) {
    return nullptr;
  }
  UINTN Size = kUpCaseUnits * sizeof(UINT16);
  auto *Table = static_cast<UINT16 *>(Allocate(Size));
  if (Table != nullptr && (EFI_ERROR(File->Read(File, &Size, Table)) || Size != kUpCaseUnits * sizeof(UINT16))) {
    BS()->FreePool(Table);
    Table = nullptr;
  }
  File->Close(File);
  return Table;
}

// The filename collation: units folded by the table, then the length.
bool SortsBefore(const UINT16 *Upper, const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *B != 0; A++, B++) {
    if (Upper[*A] != Upper[*B]) {
      return Upper[*A] < Upper[*B];
    }
  }
  return *A == 0 && *B != 0;
}

// Whether Dir opens Variant onto the entry listed as Name.
bool OpensOnto(EFI_FILE_PROTOCOL *Dir, CHAR16 *Variant, const CHAR16 *Name, EFI_FILE_INFO *Info) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Dir->Open(Dir, &File, Variant, EFI_FILE_MODE_READ, 0))) {
    return false;
  }
  UINTN Size = kInfoBytes;
  bool Same = !EFI_ERROR(File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Info)) && StrEqual(Info->FileName, Name);
  File->Close(File);
  return Same;
}

// Lists the wide volume's large directory and opens a sample of its names
// in upper, lower and mixed case (each unit folded by the volume's table,
// lowered by its inverse) and with a unit added, between existing names.
void CheckWideVolume(VolumeState *V, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!ReportStatus("wide-open-volume", Fs->OpenVolume(Fs, &Root), EFI_SUCCESS)) {
    return;
  }
  UINT16 *Upper = ReadUpCase(Root);
  auto *Lower = static_cast<UINT16 *>(Allocate(kUpCaseUnits * sizeof(UINT16)));
  EFI_FILE_PROTOCOL *Dir = nullptr;
  CHAR16 DirName[kNameUnits];
  BS()->CopyMem(DirName, kWideDirectory, (StrLength(kWideDirectory) + 1) * sizeof(CHAR16));
  bool Ready = ReportTrue("wide-upcase", Upper != nullptr && Lower != nullptr, "no $UpCase table") &&
               ReportStatus("wide-open-directory", Root->Open(Root, &Dir, DirName, EFI_FILE_MODE_READ, 0),
                            EFI_SUCCESS);
  if (Ready) {
    for (UINTN Unit = 0; Unit < kUpCaseUnits; Unit++) {
      Lower[Unit] = static_cast<UINT16>(Unit);
    }
    for (UINTN Unit = kUpCaseUnits; Unit-- > 0;) {
      if (Upper[Unit] != Unit) {
        Lower[Upper[Unit]] = static_cast<UINT16>(Unit);
      }
    }
    CHAR16 Previous[kNameUnits] = {};
    CHAR16 Name[kNameUnits];
    CHAR16 Variant[kNameUnits + 1];
    UINTN Entries = 0, Folded = 0, Misordered = 0, Unopened = 0, Found = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    // "." and ".." come first; the directory's names follow.
    const CHAR16 *const Dots[] = {u".", u".."};
    for (const CHAR16 *Dot : Dots) {
      UINTN Size = kInfoBytes;
      Status = Dir->Read(Dir, &Size, V->Info);
      if (EFI_ERROR(Status) || Size == 0 || !StrEqual(V->Info->FileName, Dot)) {
        Misordered++;
      }
    }
    for (; Entries < kMaxEntries; Entries++) {
      UINTN Size = kInfoBytes;
      Status = Dir->Read(Dir, &Size, V->Info);
      if (EFI_ERROR(Status) || Size == 0) {
        break;
      }
      UINTN Length = StrLength(V->Info->FileName);
      if (Length >= kNameUnits) {
        continue;
      }
      BS()->CopyMem(Name, V->Info->FileName, (Length + 1) * sizeof(CHAR16));
      Misordered += Entries > 0 && !SortsBefore(Upper, Previous, Name) ? 1 : 0;
      BS()->CopyMem(Previous, Name, sizeof(Name));
      if (Entries % kWideSample != 0) {
        continue;
      }
      for (UINTN Form = 0; Form < 3; Form++) {
        for (UINTN K = 0; K < Length; K++) {
          CHAR16 Up = static_cast<CHAR16>(Upper[Name[K]]);
          Variant[K] = Form == 0 || (Form == 2 && K % 2 == 0) ? Up : static_cast<CHAR16>(Lower[Up]);
          Folded += Form == 0 && Name[K] >= 0x80 && Up != Name[K] ? 1 : 0;
        }
        Variant[Length] = 0;
        Unopened += OpensOnto(Dir, Variant, Name, V->Info) ? 0 : 1;
      }
      BS()->CopyMem(Variant, Name, Length * sizeof(CHAR16));
      Variant[Length] = u'!';
      Variant[Length + 1] = 0;
      Found += OpensOnto(Dir, Variant, Name, V->Info) ? 1 : 0;
    }
    Dir->Close(Dir);
    ReportStatus("wide-list", Status, EFI_SUCCESS);
    ReportTrue("wide-order", Misordered == 0, "entries out of collation order");
    ReportTrue("wide-case", Unopened == 0 && Folded > 0, "names that did not open in another letter case");
    ReportTrue("wide-between", Found == 0, "a name between two entries opened");
    Line Out;
    Out.Text("WIDE ").Dec(Entries).Text(" ").Dec(Folded);
    ReportWrite(Out);
  }
  if (Upper != nullptr) {
    BS()->FreePool(Upper);
  }
  if (Lower != nullptr) {
    BS()->FreePool(Lower);
  }
  Root->Close(Root);
}

void CheckVolume(VolumeState *V, EFI_HANDLE Controller, const Driver &D) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  BS()->HandleProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Fs));
  if (IsWideVolume(V, Fs)) {
    CheckWideVolume(V, Fs);
    return;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!ReportStatus("open-volume", Fs->OpenVolume(Fs, &Root), EFI_SUCCESS)) {
    return;
  }
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = D.Names->GetControllerName(D.Names, Controller, nullptr, kLanguage, &Name);
  if (ReportTrue("controller-name-with-size", !EFI_ERROR(Status) && StartsWith(Name, kControllerPrefix),
                 "no size in the controller name")) {
    Line Out;
    Out.Text("CONTROLLER ").Dec(V->Number).Text(" ").Text(Name);
    ReportWrite(Out);
  }
  ReportStatus("controller-name-child", D.Names->GetControllerName(D.Names, Controller, Controller, kLanguage, &Name),
               EFI_UNSUPPORTED);

  CheckVolumeInfo(V, Root);
  CheckRootInfo(V, Root);
  CheckOpenModes(Root);
  CheckDirectoryPosition(Root);
  V->Path[0] = 0;
  V->FirstFile[0] = 0;
  V->DirectoryChecked = false;
  WalkDirectory(V, Root, 0, 0);
  ReportTrue("walk", V->Failures == 0, "failures while walking the tree");
  if (V->FirstFile[0] != 0) {
    CheckFileOperations(V, Root);
    CheckTokenCalls(V, Root);
  }
  CheckDisconnect(V, Controller, D, Root);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KorrinCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ReportOpen(ImageHandle, SystemTable, kLogName);
  if (EFI_ERROR(Status)) {
    SystemTable->ConOut->OutputString(SystemTable->ConOut, u"korrin-check: cannot write its log\r\n");
  }
  Driver D;
  if (!ReportTrue("driver-found", FindDriver(&D), "no driver named Korrin NTFS Driver")) {
    ReportClose();
    return EFI_NOT_FOUND;
  }
  CheckDriverNames(D);

  auto *V = static_cast<VolumeState *>(Allocate(sizeof(VolumeState)));
  UINT8 *Buffer = static_cast<UINT8 *>(Allocate(kInfoOffset + kInfoBytes));
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (V != nullptr && Buffer != nullptr &&
      !EFI_ERROR(BS()->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                          &Handles))) {
    UINTN Number = 0;
    for (UINTN I = 0; I < Count; I++) {
      CHAR16 *Name = nullptr;
      // Only the driver's own volumes answer its GetControllerName.
      if (EFI_ERROR(D.Names->GetControllerName(D.Names, Handles[I], nullptr, kLanguage, &Name))) {
        continue;
      }
      V->Number = Number++;
      V->Buffer = Buffer;
      V->Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer + kInfoOffset);
      V->Failures = 0;
      CheckVolume(V, Handles[I], D);
    }
    ReportTrue("volumes-found", Number > 0, "no volume of the driver");
    BS()->FreePool(Handles);
  }
  Line End;
  End.Text("END");
  ReportWrite(End);
  ReportClose();
  return EFI_SUCCESS;
}
