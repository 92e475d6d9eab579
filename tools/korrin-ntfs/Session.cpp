// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Session.h"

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

// Calls Get with a growing buffer until the record fits; Bytes holds it.
template <typename Call> EFI_STATUS FetchRecord(Call Get, std::vector<uint64_t> *Storage, size_t *Bytes) {
  UINTN Size = Storage->size() * sizeof(uint64_t);
  EFI_STATUS Status = Get(&Size, Storage->empty() ? nullptr : Storage->data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Storage->assign((Size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    Status = Get(&Size, Storage->data());
  }
  *Bytes = Size;
  return Status;
}

std::string Utf8Units(const uint8_t *Units, size_t Count) {
  std::u16string Text;
  for (size_t I = 0; I < Count; I++) {
    char16_t Unit = static_cast<char16_t>(Units[2 * I] | (Units[2 * I + 1] << 8));
    if (Unit == 0) {
      break;
    }
    Text += Unit;
  }
  return sim::ToUtf8(Text);
}

}  // namespace

void Complain(const std::string &Subject, const std::string &What) {
  std::fprintf(stderr, "korrin-ntfs: %s: %s\n", Subject.c_str(), What.c_str());
}

int Refused(const std::string &Subject, EFI_STATUS Status) {
  Complain(Subject, sim::StatusName(Status));
  return kExitRefused;
}

FileRecord ParseFileInfo(const uint8_t *Buffer, size_t Size) {
  EFI_FILE_INFO Fixed;
  std::memcpy(&Fixed, Buffer, SIZE_OF_EFI_FILE_INFO);
  FileRecord Record;
  Record.Size = Fixed.Size;
  Record.FileSize = Fixed.FileSize;
  Record.PhysicalSize = Fixed.PhysicalSize;
  Record.CreateTime = Fixed.CreateTime;
  Record.LastAccessTime = Fixed.LastAccessTime;
  Record.ModificationTime = Fixed.ModificationTime;
  Record.Attribute = Fixed.Attribute;
  if (Size > SIZE_OF_EFI_FILE_INFO) {
    Record.FileName = Utf8Units(Buffer + SIZE_OF_EFI_FILE_INFO, (Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16));
  }
  return Record;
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
  std::vector<uint64_t> Storage(kRecordWords);
  size_t Bytes = 0;
  EFI_STATUS Status = FetchRecord(
      [&](UINTN *Size, VOID *Buffer) { return File_->GetInfo(File_, &EFI_FILE_INFO_ID, Size, Buffer); }, &Storage,
      &Bytes);
  if (!EFI_ERROR(Status)) {
    *Out = ParseFileInfo(reinterpret_cast<const uint8_t *>(Storage.data()), Bytes);
  }
  return Status;
}

EFI_STATUS FileHandle::NextEntry(FileRecord *Out, bool *End) const {
  std::vector<uint64_t> Storage(kRecordWords);
  size_t Bytes = 0;
  EFI_STATUS Status =
      FetchRecord([&](UINTN *Size, VOID *Buffer) { return File_->Read(File_, Size, Buffer); }, &Storage, &Bytes);
  *End = !EFI_ERROR(Status) && Bytes == 0;
  if (!EFI_ERROR(Status) && !*End) {
    *Out = ParseFileInfo(reinterpret_cast<const uint8_t *>(Storage.data()), Bytes);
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
  std::vector<uint64_t> Storage(kRecordWords);
  size_t Bytes = 0;
  EFI_STATUS Status = FetchRecord(
      [&](UINTN *Size, VOID *Buffer) { return Root_->GetInfo(Root_, &EFI_FILE_SYSTEM_INFO_ID, Size, Buffer); },
      &Storage, &Bytes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_SYSTEM_INFO Fixed;
  const uint8_t *Record = reinterpret_cast<const uint8_t *>(Storage.data());
  std::memcpy(&Fixed, Record, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  Out->VolumeSize = Fixed.VolumeSize;
  Out->BlockSize = Fixed.BlockSize;
  Out->ReadOnly = Fixed.ReadOnly != 0;
  Out->FreeSpace = Fixed.FreeSpace;
  if (Bytes > SIZE_OF_EFI_FILE_SYSTEM_INFO) {
    Out->VolumeLabel =
        Utf8Units(Record + SIZE_OF_EFI_FILE_SYSTEM_INFO, (Bytes - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16));
  }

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
