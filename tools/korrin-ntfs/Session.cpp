// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ImageProbe.h"
#include "PartitionTable.h"
#include "Unicode.h"

namespace korrin {

namespace {

const CHAR8 kLanguage[] = "en-US";
constexpr char16_t kSeparator = u'\\';
// Room for the largest EFI_FILE_INFO (a 255-unit name) at the first try.
constexpr size_t kRecordWords = 128;

// Room for one record: a fixed buffer of kRecordWords, and a larger one
// taken only for a record that does not fit it.
struct RecordBuffer {
  // Words rather than bytes, so that the record's 64-bit fields are aligned. 128 words are 1024
  // bytes, while a 255-unit name with its terminator needs 80 + 512 = 592. Nothing is cleared
  // beforehand: only the bytes counted by FetchRecord mean anything.
  uint64_t Fixed[kRecordWords];
  std::vector<uint64_t> Large;
};

// Calls Get with the fixed buffer, then once more with a buffer of the
// size it asked for; *Record is set to the bytes, Bytes to their count.
template <typename Call>
EFI_STATUS FetchRecord(Call Get, RecordBuffer *Buffer, const uint8_t **Record, size_t *Bytes) {
  // Size goes in as the room available and comes back as the bytes written or needed. The pointer
  // handed back points into Buffer, so it is good only while Buffer lives and is not fetched into
  // again.
  UINTN Size = sizeof(Buffer->Fixed);
  VOID *Data = Buffer->Fixed;
  EFI_STATUS Status = Get(&Size, Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Rounds up to whole words: 1030 bytes give (1030 + 7) / 8 = 129 words. Size itself stays 1030
    // for the second call. There is no third try, so a record that grew in between ends in the
    // error status.
    Buffer->Large.assign((Size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    Data = Buffer->Large.data();
    Status = Get(&Size, Data);
  }
  *Record = static_cast<const uint8_t *>(Data);
  *Bytes = Size;
  return Status;
}

// Out: up to Count little-endian UTF-16 units, to the first zero unit.
// Out keeps its room from one call to the next.
void AssignUnits(std::u16string *Out, const uint8_t *Units, size_t Count) {
  // Sized for the longest case first, then cut to the units found. For the units a, b, 0, c with
  // Count 4, Length stops at 2 and the result is "ab".
  Out->resize(Count);
  size_t Length = 0;
  for (; Length < Count; Length++) {
    // Put together from single bytes, so Units needs no alignment and the host's byte order does
    // not matter: 0x41 0x00 gives 0x0041.
    char16_t Unit = static_cast<char16_t>(Units[2 * Length] | (Units[2 * Length + 1] << 8));
    if (Unit == 0) {
      break;
    }
    (*Out)[Length] = Unit;
  }
  Out->resize(Length);
}

// Fills both forms of a name from the same bytes: Units exactly as read, Text as their UTF-8. Both
// are overwritten, so a reused record keeps nothing of the name before.
void AssignText(std::string *Text, std::u16string *Units, const uint8_t *Bytes, size_t Count) {
  AssignUnits(Units, Bytes, Count);
  Text->clear();
  AppendUtf8(*Text, Units->data(), Units->size());
}

struct Explanation {
  EFI_STATUS Status;
  const char *What;
};
const Explanation kExplanations[] = {
    {EFI_NOT_FOUND, "no such file or directory"},
    {EFI_VOLUME_CORRUPTED, "the volume is damaged"},
    {EFI_ACCESS_DENIED, "the driver cannot read its data (kept outside the volume, or encrypted)"},
    {EFI_DEVICE_ERROR, "the image cannot be read"},
    {EFI_NO_MEDIA, "the image is gone"},
    {EFI_MEDIA_CHANGED, "the image changed"},
    {EFI_OUT_OF_RESOURCES, "out of memory"},
    {EFI_UNSUPPORTED, "the driver does not support this"},
    {EFI_INVALID_PARAMETER, "the driver refuses the request"},
};

}  // namespace

void Complain(const std::string &Subject, const std::string &What) {
  std::fprintf(stderr, "korrin-ntfs: %s: %s\n", Subject.c_str(), What.c_str());
}

// A status missing from kExplanations keeps the general wording. The status name is appended in
// either case, so the exact cause is not lost.
std::string Explain(EFI_STATUS Status) {
  const char *What = "the driver refused it";
  for (const Explanation &Known : kExplanations) {
    if (Known.Status == Status) {
      What = Known.What;
    }
  }
  return std::string(What) + " (" + sim::StatusName(Status) + ")";
}

// Reports and hands back the exit code in one step, so a command can return the result directly.
// Start does not use it, because its failures exit with kExitUsage.
int Refused(const std::string &Subject, EFI_STATUS Status) {
  Complain(Subject, Explain(Status));
  return kExitRefused;
}

void ParseFileInfo(const uint8_t *Buffer, size_t Size, FileRecord *Out) {
  // Whatever a short record lacks reads as zero.
  EFI_FILE_INFO Fixed = {};
  // Copying bounds the read to the bytes received and spares Buffer any alignment demand.
  std::memcpy(&Fixed, Buffer, std::min<size_t>(Size, SIZE_OF_EFI_FILE_INFO));
  Out->Size = Fixed.Size;
  Out->FileSize = Fixed.FileSize;
  Out->PhysicalSize = Fixed.PhysicalSize;
  Out->CreateTime = Fixed.CreateTime;
  Out->LastAccessTime = Fixed.LastAccessTime;
  Out->ModificationTime = Fixed.ModificationTime;
  Out->Attribute = Fixed.Attribute;
  // The comparison keeps the subtraction from wrapping on a short record. With an 80-byte fixed
  // part, a Size of 92 gives 12 / 2 = 6 units; an odd last byte is dropped.
  size_t Units = Size > SIZE_OF_EFI_FILE_INFO ? (Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16) : 0;
  AssignText(&Out->FileName, &Out->Name, Buffer + SIZE_OF_EFI_FILE_INFO, Units);
}

// Clearing File_ alone is enough to disarm the source, as Release ignores Owned_ when File_ is
// null.
FileHandle::FileHandle(FileHandle &&Other) noexcept : File_(Other.File_), Owned_(Other.Owned_) {
  Other.File_ = nullptr;
}

FileHandle &FileHandle::operator=(FileHandle &&Other) noexcept {
  // Without this test, a move onto itself would release the very handle it is about to take.
  if (this != &Other) {
    Release();
    File_ = Other.File_;
    Owned_ = Other.Owned_;
    Other.File_ = nullptr;
  }
  return *this;
}

FileHandle::~FileHandle() { Release(); }

// Closes only what this handle owns; a borrowed one is just forgotten. Setting File_ to null makes
// a second call harmless, which the destructor relies on after a move.
void FileHandle::Release() {
  if (File_ != nullptr && Owned_) {
    File_->Close(File_);
  }
  File_ = nullptr;
}

EFI_STATUS FileHandle::Open(const std::u16string &Name, FileHandle *Out) const {
  // The protocol's Open takes a non-const name, so it gets a private copy instead of the caller's
  // string.
  std::u16string Copy = Name;
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = File_->Open(File_, &Opened, reinterpret_cast<CHAR16 *>(Copy.data()), EFI_FILE_MODE_READ, 0);
  // Out is touched only on success; the assignment then releases whatever handle it held before.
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

// Each Read on the directory yields its next entry, so the position lives in the open file and not
// here. A success with zero bytes is the end. When End is set, Out has no new entry and may hold a
// "." or ".." that was skipped on the way.
EFI_STATUS FileHandle::NextEntry(FileRecord *Out, bool *End) const {
  for (;;) {
    RecordBuffer Buffer;
    const uint8_t *Record = nullptr;
    size_t Bytes = 0;
    EFI_STATUS Status =
        FetchRecord([&](UINTN *Size, VOID *Data) { return File_->Read(File_, Size, Data); }, &Buffer, &Record, &Bytes);
    *End = !EFI_ERROR(Status) && Bytes == 0;
    if (EFI_ERROR(Status) || *End) {
      return Status;
    }
    ParseFileInfo(Record, Bytes, Out);
    // The self and parent entries are passed over by looping, so callers that descend into
    // directories do not go round in circles.
    if (Out->Name != u"." && Out->Name != u"..") {
      return Status;
    }
  }
}

namespace {

// What the image holds where the driver found no NTFS volume.
std::string NotNtfs(const std::string &Image, const VolumePlace &Place, uint64_t ImageBytes) {
  ImageReader Reader(Image);
  std::string What = "not an NTFS volume: ";
  std::string Found = FileSystemAt(Reader, Place.Offset);
  if (ImageBytes == 0) {
    return What + "the image is empty";
  }
  // An offset without a partition number comes from the explicit offset option, since FindVolume
  // sets the two together. An explicit offset of 0 falls through to the last two answers.
  if (Place.Offset != 0 && !Place.Partition) {
    return What + (Found.empty() ? "nothing korrin-ntfs knows" : "the file system is " + Found) + " at offset " +
           std::to_string(Place.Offset);
  }
  if (Place.Partition) {
    return What + "partition " + std::to_string(*Place.Partition) + " holds " +
           (Found.empty() ? "no file system korrin-ntfs knows" : Found);
  }
  // Reached when a table was searched without a match. A GPT disk holding just ext4 gets "its GPT
  // partition table holds no NTFS partition", not a remark about sector 0.
  if (Place.Table != TableKind::None) {
    return What + "its " + TableName(Place.Table) + " partition table holds no NTFS partition";
  }
  if (!Found.empty()) {
    return What + "its file system is " + Found;
  }
  return What + "it holds no partition table or file system korrin-ntfs knows";
}

std::string Bytes(uint64_t Count) { return std::to_string(Count) + " bytes"; }

}  // namespace

// Runs in a fixed order: check the image with the OS, locate the volume, compare sizes, load the
// driver, attach and connect the disk, open the root. Each failure prints its own message and
// returns kExitUsage; the destructor undoes whatever had been reached. The other methods that use
// Root_ need a successful Start.
int Session::Start(const Arguments &Args) {
  // The image as the OS sees it: its reason when it cannot be opened or read.
  int File = open(Args.Image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Info = {};
  if (File < 0 || fstat(File, &Info) != 0) {
    // The message is built before close, which may overwrite errno.
    Complain(Args.Image, std::string("cannot open the image: ") + std::strerror(errno));
    if (File >= 0) {
      close(File);
    }
    return kExitUsage;
  }
  char Probe = 0;
  // Opening can succeed where reading fails, as with a directory. A result of 0 means an empty
  // image and is let through, to be named later by NotNtfs.
  ssize_t Got = pread(File, &Probe, 1, 0);
  int ReadError = errno;
  close(File);
  if (Got < 0) {
    Complain(Args.Image, std::string("cannot read the image: ") + std::strerror(ReadError));
    return kExitUsage;
  }
  uint64_t ImageBytes = static_cast<uint64_t>(Info.st_size);

  VolumePlace Place;
  std::string Error;
  // An explicit offset bypasses the partition search, so Place.Size stays 0 (to the end of the
  // image) and Place.Table stays None. Finding no NTFS signature is not yet an error: the driver
  // still gets to judge the disk.
  if (Args.Offset) {
    ImageReader Reader(Args.Image);
    Place.Offset = *Args.Offset;
    Place.BlockSize = Args.BlockSize.value_or(Place.BlockSize);
    Place.Found = FileSystemAt(Reader, Place.Offset) == "NTFS";
  } else if (!FindVolume(Args.Image, Args.Partition, Args.BlockSize, &Place, &Error)) {
    Complain(Args.Image, Error);
    return kExitUsage;
  }

  // A volume cut short would fail part-way through a command; it is
  // refused before anything is read through the driver.
  ImageReader Reader(Args.Image);
  uint64_t VolumeBytes = 0;
  // Also records SectorSize_, which Volume reports later.
  if (Place.Found && NtfsVolumeBytes(Reader, Place.Offset, &VolumeBytes, &SectorSize_)) {
    uint64_t Available = ImageBytes > Place.Offset ? ImageBytes - Place.Offset : 0;
    // The partition is blamed only when it is the tighter limit. With 200 MiB of image left, a 100
    // MiB partition and a 150 MiB volume, this message appears; with 80 MiB left, the image is
    // reported as too short instead.
    if (Place.Size != 0 && Place.Size < Available && Place.Size < VolumeBytes) {
      Complain(Args.Image, "partition " + std::to_string(Place.Partition.value_or(0)) + " is " +
                               Bytes(Place.Size) + ", the volume needs " + Bytes(VolumeBytes));
      return kExitUsage;
    }
    if (Available < VolumeBytes) {
      // Counted from the start of the image, to compare with ImageBytes: offset 1048576 plus a
      // volume of 10485760 needs 11534336. The sum is capped because VolumeBytes may itself be
      // UINT64_MAX.
      uint64_t Needed = VolumeBytes > UINT64_MAX - Place.Offset ? UINT64_MAX : Place.Offset + VolumeBytes;
      Complain(Args.Image, "the image is " + Bytes(ImageBytes) + ", the volume needs " + Bytes(Needed));
      return kExitUsage;
    }
  }

  EFI_STATUS Status = Fw_.LoadDriver();
  if (EFI_ERROR(Status)) {
    Complain(Args.Image, "the driver did not start: " + Explain(Status));
    return kExitUsage;
  }
  sim::DiskOptions Options;
  Options.BlockSize = Place.BlockSize;
  Options.PartitionOffset = Place.Offset;
  Options.PartitionSize = Place.Size;
  Options.LogReads = false;
  Disk_ = Fw_.AddFileDisk(Args.Image, Options);
  if (Disk_ == nullptr) {
    Complain(Args.Image, "not an NTFS volume: the image ends before offset " + std::to_string(Place.Offset));
    return kExitUsage;
  }
  // Success is judged by whether the file system protocol is now on the disk's handle; Status
  // merely supplies the name for the message.
  Status = Fw_.Connect(Disk_->Handle());
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw_.FindProtocol(Disk_->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  if (Fs == nullptr) {
    // With no driver taking the disk the firmware's connect answers
    // EFI_NOT_FOUND; what the driver said of the disk is EFI_UNSUPPORTED.
    const char *Name = sim::StatusName(EFI_ERROR(Status) && Status != EFI_NOT_FOUND ? Status : EFI_UNSUPPORTED);
    Complain(Args.Image, (Place.Found ? std::string("the volume is damaged: the driver refuses its boot sector")
                                      : NotNtfs(Args.Image, Place, ImageBytes)) +
                             " (" + Name + ")");
    return kExitUsage;
  }
  Status = Fs->OpenVolume(Fs, &Root_);
  if (EFI_ERROR(Status)) {
    // Keeps the destructor from closing a root that was not opened.
    Root_ = nullptr;
    // These statuses mean damage at this point. Explain would turn EFI_NOT_FOUND into "no such
    // file or directory", although no path has been asked for yet.
    bool Damaged = Status == EFI_NOT_FOUND || Status == EFI_VOLUME_CORRUPTED || Status == EFI_INVALID_PARAMETER ||
                   Status == EFI_UNSUPPORTED || Status == EFI_BAD_BUFFER_SIZE;
    Complain(Args.Image, Damaged ? std::string("the volume is damaged (") + sim::StatusName(Status) + ")"
                                 : Explain(Status));
    return kExitUsage;
  }
  return kExitSuccess;
}

// The order matters: the root is closed while the driver is still bound, and the driver is
// unloaded last. File handles obtained from this session must be gone before it, as closing them
// calls into the driver.
Session::~Session() {
  if (Root_ != nullptr) {
    Root_->Close(Root_);
  }
  if (Disk_ != nullptr) {
    Fw_.Disconnect(Disk_->Handle());
  }
  Fw_.UnloadDriver();
}

// Both slashes count as separators, and leading ones collapse into one: "//docs/a" opens "\docs\a"
// from the root.
EFI_STATUS Session::OpenPath(const std::string &Path, FileHandle *Out) const {
  std::u16string Name = Utf8ToUtf16(Path);
  for (char16_t &Unit : Name) {
    if (Unit == u'/') {
      Unit = kSeparator;
    }
  }
  size_t First = Name.find_first_not_of(kSeparator);
  // An empty path or one of separators alone means the root, answered without asking the driver.
  if (First == std::u16string::npos) {
    *Out = Root();
    return EFI_SUCCESS;
  }
  return Root().Open(kSeparator + Name.substr(First), Out);
}

std::string Session::StatsLine() const {
  // Disk_ is null when the partitions command skipped Start or when Start failed early; the counts
  // then read 0.
  UINT64 Reads = Disk_ == nullptr ? 0 : Disk_->ReadCount();
  UINT64 Bytes = Disk_ == nullptr ? 0 : Disk_->BytesRead();
  return "stats pool_peak_bytes=" + std::to_string(Fw_.PoolPeakBytes()) +
         " pool_bytes_in_use=" + std::to_string(Fw_.PoolBytesInUse()) + " device_reads=" + std::to_string(Reads) +
         " device_bytes=" + std::to_string(Bytes);
}

// Needs a successful Start, as Root_ and Disk_ are used unchecked. On a failure after the first
// query, Out is left partly filled.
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
  // As in ParseFileInfo, fields beyond the end of a short record stay zero.
  std::memcpy(&Fixed, Record, std::min<size_t>(Bytes, SIZE_OF_EFI_FILE_SYSTEM_INFO));
  Out->VolumeSize = Fixed.VolumeSize;
  Out->BlockSize = Fixed.BlockSize;
  Out->ReadOnly = Fixed.ReadOnly != 0;
  Out->FreeSpace = Fixed.FreeSpace;
  size_t Units = Bytes > SIZE_OF_EFI_FILE_SYSTEM_INFO ? (Bytes - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16) : 0;
  AssignText(&Out->VolumeLabel, &Out->Label, Record + SIZE_OF_EFI_FILE_SYSTEM_INFO, Units);
  // The driver's volume record has no sector size, so the value Start read from the boot sector is
  // used.
  Out->SectorSize = SectorSize_;

  CHAR16 *Name = nullptr;
  Status = gNtfsComponentName2.GetDriverName(&gNtfsComponentName2, kLanguage, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Converted into a string of our own at once, because Name is reused for the controller's name
  // below.
  Out->DriverName = Utf16ToUtf8(reinterpret_cast<const char16_t *>(Name));
  // The null child handle asks for the name of the disk itself.
  Status = gNtfsComponentName2.GetControllerName(&gNtfsComponentName2, Disk_->Handle(), nullptr, kLanguage, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Out->ControllerName = Utf16ToUtf8(reinterpret_cast<const char16_t *>(Name));
  return EFI_SUCCESS;
}

}  // namespace korrin
