// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PartitionTable.h"

namespace korrin {

namespace {

const CHAR8 kLanguage[] = "en-US";
constexpr char16_t kSeparator = u'\\';
// Room for the largest EFI_FILE_INFO (a 255-unit name) at the first try.
constexpr size_t kRecordWords = 128;
// Units below it are the same byte in UTF-8.
constexpr char16_t kFirstNonAscii = 0x80;

// Room for one record: a fixed buffer of kRecordWords, and a larger one
// taken only for a record that does not fit it.
struct RecordBuffer {
  uint64_t Fixed[kRecordWords];
  std::vector<uint64_t> Large;
};

// Calls Get with the fixed buffer, then once more with a buffer of the
// size it asked for; *Record is set to the bytes, Bytes to their count.
template <typename Call>
EFI_STATUS FetchRecord(Call Get, RecordBuffer *Buffer, const uint8_t **Record, size_t *Bytes) {
  UINTN Size = sizeof(Buffer->Fixed);
  VOID *Data = Buffer->Fixed;
  EFI_STATUS Status = Get(&Size, Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Buffer->Large.assign((Size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    Data = Buffer->Large.data();
    Status = Get(&Size, Data);
  }
  *Record = static_cast<const uint8_t *>(Data);
  *Bytes = Size;
  return Status;
}

// Out: the UTF-8 of up to Count little-endian UTF-16 units, to the first
// zero unit. Out keeps its room from one call to the next.
void AssignUtf8Units(std::string *Out, const uint8_t *Units, size_t Count) {
  Out->resize(Count * sim::kMaxUtf8BytesPerUnit);
  char *Start = &(*Out)[0];
  char *At = Start;
  for (size_t I = 0; I < Count; I++) {
    char16_t Unit = static_cast<char16_t>(Units[2 * I] | (Units[2 * I + 1] << 8));
    if (Unit == 0) {
      break;
    }
    if (Unit < kFirstNonAscii) {
      *At++ = static_cast<char>(Unit);
    } else {
      At = sim::PutUtf8(At, Unit);
    }
  }
  Out->resize(static_cast<size_t>(At - Start));
}

}  // namespace

void Complain(const std::string &Subject, const std::string &What) {
  std::fprintf(stderr, "korrin-ntfs: %s: %s\n", Subject.c_str(), What.c_str());
}

int Refused(const std::string &Subject, EFI_STATUS Status) {
  Complain(Subject, sim::StatusName(Status));
  return kExitRefused;
}

void ParseFileInfo(const uint8_t *Buffer, size_t Size, FileRecord *Out) {
  // Whatever a short record lacks reads as zero.
  EFI_FILE_INFO Fixed = {};
  std::memcpy(&Fixed, Buffer, std::min<size_t>(Size, SIZE_OF_EFI_FILE_INFO));
  Out->Size = Fixed.Size;
  Out->FileSize = Fixed.FileSize;
  Out->PhysicalSize = Fixed.PhysicalSize;
  Out->CreateTime = Fixed.CreateTime;
  Out->LastAccessTime = Fixed.LastAccessTime;
  Out->ModificationTime = Fixed.ModificationTime;
  Out->Attribute = Fixed.Attribute;
  size_t Units = Size > SIZE_OF_EFI_FILE_INFO ? (Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16) : 0;
  AssignUtf8Units(&Out->FileName, Buffer + SIZE_OF_EFI_FILE_INFO, Units);
}

FileHandle::FileHandle(FileHandle &&Other) noexcept : File_(Other.File_), Owned_(Other.Owned_) {
  Other.File_ = nullptr;
}

FileHandle &FileHandle::operator=(FileHandle &&Other) noexcept {
  if (this != &Other) {
    Release();
    File_ = Other.File_;
    Owned_ = Other.Owned_;
    Other.File_ = nullptr;
  }
  return *this;
}

FileHandle::~FileHandle() { Release(); }

void FileHandle::Release() {
  if (File_ != nullptr && Owned_) {
    File_->Close(File_);
  }
  File_ = nullptr;
}

EFI_STATUS FileHandle::Open(const std::u16string &Name, FileHandle *Out) const {
  std::u16string Copy = Name;
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = File_->Open(File_, &Opened, reinterpret_cast<CHAR16 *>(Copy.data()), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    *Out = FileHandle(Opened);
  }
  return Status;
}

EFI_STATUS FileHandle::Info(FileRecord *Out) const {
  RecordBuffer Buffer;
  const uint8_t *Record = nullptr;
  size_t Bytes = 0;
  EFI_STATUS Status = FetchRecord(
      [&](UINTN *Size, VOID *Data) { return File_->GetInfo(File_, &EFI_FILE_INFO_ID, Size, Data); }, &Buffer,
      &Record, &Bytes);
  if (!EFI_ERROR(Status)) {
    ParseFileInfo(Record, Bytes, Out);
  }
  return Status;
}

EFI_STATUS FileHandle::NextEntry(FileRecord *Out, bool *End) const {
  RecordBuffer Buffer;
  const uint8_t *Record = nullptr;
  size_t Bytes = 0;
  EFI_STATUS Status =
      FetchRecord([&](UINTN *Size, VOID *Data) { return File_->Read(File_, Size, Data); }, &Buffer, &Record, &Bytes);
  *End = !EFI_ERROR(Status) && Bytes == 0;
  if (!EFI_ERROR(Status) && !*End) {
    ParseFileInfo(Record, Bytes, Out);
  }
  return Status;
}

int Session::Start(const Arguments &Args) {
  VolumePlace Place;
  std::string Error;
  if (Args.Offset) {
    Place.Offset = *Args.Offset;
    Place.BlockSize = Args.BlockSize.value_or(Place.BlockSize);
  } else if (!FindVolume(Args.Image, Args.Partition, Args.BlockSize, &Place, &Error)) {
    Complain(Args.Image, Error);
    return kExitUsage;
  }

  EFI_STATUS Status = Fw_.LoadDriver();
  if (EFI_ERROR(Status)) {
    return Refused(Args.Image, Status);
  }
  sim::DiskOptions Options;
  Options.BlockSize = Place.BlockSize;
  Options.PartitionOffset = Place.Offset;
  Options.PartitionSize = Place.Size;
  Options.LogReads = false;
  Disk_ = Fw_.AddFileDisk(Args.Image, Options);
  if (Disk_ == nullptr) {
    Complain(Args.Image, "cannot read the image");
    return kExitUsage;
  }
  Status = Fw_.Connect(Disk_->Handle());
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw_.FindProtocol(Disk_->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  if (Fs == nullptr) {
    return Refused(Args.Image, EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED);
  }
  Status = Fs->OpenVolume(Fs, &Root_);
  if (EFI_ERROR(Status)) {
    Root_ = nullptr;
    return Refused(Args.Image, Status);
  }
  return kExitSuccess;
}

Session::~Session() {
  if (Root_ != nullptr) {
    Root_->Close(Root_);
  }
  if (Disk_ != nullptr) {
    Fw_.Disconnect(Disk_->Handle());
  }
  Fw_.UnloadDriver();
}

EFI_STATUS Session::OpenPath(const std::string &Path, FileHandle *Out) const {
  std::u16string Name = sim::ToUtf16(Path);
  for (char16_t &Unit : Name) {
    if (Unit == u'/') {
      Unit = kSeparator;
    }
  }
  size_t First = Name.find_first_not_of(kSeparator);
  if (First == std::u16string::npos) {
    *Out = Root();
    return EFI_SUCCESS;
  }
  return Root().Open(kSeparator + Name.substr(First), Out);
}

std::string Session::StatsLine() const {
  UINT64 Reads = Disk_ == nullptr ? 0 : Disk_->ReadCount();
  UINT64 Bytes = Disk_ == nullptr ? 0 : Disk_->BytesRead();
  return "stats pool_peak_bytes=" + std::to_string(Fw_.PoolPeakBytes()) +
         " pool_bytes_in_use=" + std::to_string(Fw_.PoolBytesInUse()) + " device_reads=" + std::to_string(Reads) +
         " device_bytes=" + std::to_string(Bytes);
}

EFI_STATUS Session::Volume(VolumeRecord *Out) const {
  RecordBuffer Buffer;
  const uint8_t *Record = nullptr;
  size_t Bytes = 0;
  EFI_STATUS Status = FetchRecord(
      [&](UINTN *Size, VOID *Data) { return Root_->GetInfo(Root_, &EFI_FILE_SYSTEM_INFO_ID, Size, Data); }, &Buffer,
      &Record, &Bytes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_SYSTEM_INFO Fixed = {};
  std::memcpy(&Fixed, Record, std::min<size_t>(Bytes, SIZE_OF_EFI_FILE_SYSTEM_INFO));
  Out->VolumeSize = Fixed.VolumeSize;
  Out->BlockSize = Fixed.BlockSize;
  Out->ReadOnly = Fixed.ReadOnly != 0;
  Out->FreeSpace = Fixed.FreeSpace;
  size_t Units = Bytes > SIZE_OF_EFI_FILE_SYSTEM_INFO ? (Bytes - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16) : 0;
  AssignUtf8Units(&Out->VolumeLabel, Record + SIZE_OF_EFI_FILE_SYSTEM_INFO, Units);

  CHAR16 *Name = nullptr;
  Status = gNtfsComponentName2.GetDriverName(&gNtfsComponentName2, kLanguage, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Out->DriverName = sim::ToUtf8(Name);
  Status = gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Disk_->Handle(), nullptr, kLanguage, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Out->ControllerName = sim::ToUtf8(Name);
  return EFI_SUCCESS;
}

}  // namespace korrin
