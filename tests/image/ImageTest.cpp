// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "ImageTest.h"

#include <cstring>

namespace {

// Room for the fixed part and 512 CHAR16 units of name; an NTFS name has at most 255 units, so it
// fits with its terminator.
constexpr size_t kInfoBufferBytes = SIZE_OF_EFI_FILE_INFO + 2 * 512;
// An NTFS file reference keeps the record number in its low 48 bits and a sequence number in the
// top 16: 0x0005000000000040 masks to record 0x40.
constexpr uint64_t kRecordMask = 0xFFFFFFFFFFFFull;

}  // namespace

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *ImageTest::Attach(const image::Manifest &M) {
  // The driver is loaded on the first Attach only; later images of the same test are bound by the
  // driver already there.
  if (Fw.DriverImage() == nullptr) {
    EXPECT_EQ(LoadDriver(), EFI_SUCCESS);
  }
  sim::DiskOptions Options;
  Options.BlockSize = M.SectorSize;
  // Disk_ is set before Connect, so Detach can still disconnect the disk when binding fails below.
  Disk_ = Fw.AddFileDisk(M.ImagePath, Options);
  if (Disk_ == nullptr) {
    ADD_FAILURE() << "cannot open " << M.ImagePath;
    return nullptr;
  }
  if (M.HasPattern) {
    // Set before Connect, because binding may already read the disk.
    Disk_->SetPattern(M.PatternOffset, M.PatternLength, image::FillPattern);
  }
  EXPECT_EQ(Fw.Connect(Disk_->Handle()), EFI_SUCCESS);
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw.FindProtocol(Disk_->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_NE(Fs, nullptr) << "the driver did not bind to the image";
  return Fs;
}

void ImageTest::Detach() {
  if (Disk_ != nullptr) {
    EXPECT_EQ(Fw.Disconnect(Disk_->Handle()), EFI_SUCCESS);
    // Cleared so that a second Detach, such as one after a failed AttachRoot, does nothing.
    Disk_ = nullptr;
  }
}

EFI_FILE_PROTOCOL *ImageTest::AttachRoot(const image::Manifest &M, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **Fs) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Attached = Attach(M);
  EFI_FILE_PROTOCOL *Root = Attached != nullptr ? OpenRoot(Attached) : nullptr;
  if (Root == nullptr) {
    Detach();
  }
  if (Fs != nullptr) {
    *Fs = Attached;
  }
  return Root;
}

EFI_FILE_PROTOCOL *ImageTest::OpenRoot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
  EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
  return EFI_ERROR(Status) ? nullptr : Root;
}

EFI_FILE_PROTOCOL *ImageTest::Open(EFI_FILE_PROTOCOL *From, const std::u16string &Path, EFI_STATUS Expected) {
  // Open takes a non-const CHAR16 pointer, hence the copy; &Name[0] is valid for an empty path too
  // and points at the terminator.
  std::u16string Name = Path;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = From->Open(From, &File, reinterpret_cast<CHAR16 *>(&Name[0]), EFI_FILE_MODE_READ, 0);
  EXPECT_EQ(Status, Expected) << "Open " << sim::ToUtf8(Path) << ": " << sim::StatusName(Status);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  // Reached when the Open succeeded although the test expected otherwise: the handle is closed
  // here, since the caller gets nullptr and could not close it.
  if (Status != Expected) {
    Close(File);
    return nullptr;
  }
  return File;
}

void ImageTest::Close(EFI_FILE_PROTOCOL *File) {
  if (File != nullptr) {
    EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  }
}

std::vector<uint8_t> ImageTest::Read(EFI_FILE_PROTOCOL *File, size_t Piece, uint64_t Limit) {
  std::vector<uint8_t> Out;
  std::vector<uint8_t> Buffer(Piece);
  while (Out.size() < Limit) {
    // The last request shrinks to what Limit leaves: with Piece 4096 and Limit 10000 the Reads ask
    // for 4096, 4096 and 1808 bytes.
    UINTN Size = static_cast<UINTN>(std::min<uint64_t>(Piece, Limit - Out.size()));
    EFI_STATUS Status = File->Read(File, &Size, Buffer.data());
    if (Status != EFI_SUCCESS) {
      ADD_FAILURE() << "Read after " << Out.size() << " bytes: " << sim::StatusName(Status);
      break;
    }
    if (Size == 0) {
      break;
    }
    // Size now holds the bytes delivered, which may be fewer than asked, so only those are kept.
    // After a failed Read the caller still gets the bytes gathered before it.
    Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + Size);
  }
  return Out;
}

std::vector<ListedFile> ImageTest::List(EFI_FILE_PROTOCOL *Directory, size_t Limit, bool KeepDots) {
  std::vector<ListedFile> Out;
  // Aligned for the UINT64 fields of the EFI_FILE_INFO the driver writes here.
  alignas(8) uint8_t Buffer[kInfoBufferBytes];
  const char *Dots[] = {".", ".."};
  // Index counts entries read and Out.size() those kept, so skipped dots don't use up Limit: with
  // Limit 1 a fresh subdirectory listing takes three Reads.
  for (size_t Index = 0; Out.size() < Limit; Index++) {
    UINTN Size = sizeof(Buffer);
    EFI_STATUS Status = Directory->Read(Directory, &Size, Buffer);
    if (Status != EFI_SUCCESS) {
      ADD_FAILURE() << "directory Read after " << Out.size() << " entries: " << sim::StatusName(Status);
      break;
    }
    if (Size == 0) {
      break;
    }
    ListedFile Entry;
    std::memcpy(&Entry.Info, Buffer, SIZE_OF_EFI_FILE_INFO);
    Entry.Name = sim::ToUtf8(reinterpret_cast<const CHAR16 *>(Buffer + SIZE_OF_EFI_FILE_INFO));
    EXPECT_EQ(Entry.Info.Size, Size) << Entry.Name;
    // Each dot name is matched only at its own position, "." first and ".." second; anywhere else
    // it stays in the result and can fail a comparison.
    if (!KeepDots && Index < 2 && Entry.Name == Dots[Index]) {
      continue;
    }
    Out.push_back(Entry);
  }
  return Out;
}

EFI_FILE_INFO ImageTest::Info(EFI_FILE_PROTOCOL *File, std::string *Name) {
  alignas(8) uint8_t Buffer[kInfoBufferBytes];
  UINTN Size = sizeof(Buffer);
  EFI_GUID Id = EFI_FILE_INFO_ID;
  EFI_STATUS Status = File->GetInfo(File, &Id, &Size, Buffer);
  EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
  // Stays all zero when GetInfo fails, and *Name is then left untouched.
  EFI_FILE_INFO Out{};
  if (Status == EFI_SUCCESS) {
    std::memcpy(&Out, Buffer, SIZE_OF_EFI_FILE_INFO);
    if (Name != nullptr) {
      *Name = sim::ToUtf8(reinterpret_cast<const CHAR16 *>(Buffer + SIZE_OF_EFI_FILE_INFO));
    }
  }
  return Out;
}

NTFS_NODE *ImageTest::NodeOf(EFI_FILE_PROTOCOL *File) {
  // Looks into the driver's own record behind the protocol pointer; this holds only for handles
  // this driver opened, with the protocol at the record's start.
  return reinterpret_cast<NTFS_FILE_HANDLE *>(File)->Node;
}

uint64_t ImageTest::RecordOf(EFI_FILE_PROTOCOL *File) {
  UINT64 Reference = NodeOf(File)->Entry.FileReference;
  return Reference & kRecordMask;
}

NTFS_VOLUME *ImageTest::VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  return reinterpret_cast<NTFS_VOLUME *>(Fs);
}

bool ImageTest::IsMetadata(const std::string &Directory, const ListedFile &Entry) {
  // Only the name and the directory decide; wrong attributes are reported as a test failure, but
  // the entry still counts as metadata.
  if (Directory != "/" || Entry.Name.empty() || Entry.Name[0] != '$') {
    return false;
  }
  EXPECT_EQ(Entry.Info.Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM), EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)
      << Entry.Name << " is a metadata file";
  return true;
}

void ImageTest::ExpectListed(const image::Entry &Expected, const ListedFile &Listed) {
  SCOPED_TRACE(Expected.Path);
  EXPECT_EQ(Listed.Name, Expected.Name());
  EXPECT_EQ(Listed.Info.FileSize, Expected.ListedFileSize());
  EXPECT_EQ(Listed.Info.PhysicalSize, Expected.ListedPhysicalSize());
  EXPECT_EQ(Listed.Info.Attribute, Expected.EfiAttribute());
  const struct {
    const char *What;
    EFI_TIME Got;
    uint64_t Want;
  } Times[] = {{"CreateTime", Listed.Info.CreateTime, Expected.Creation},
               {"ModificationTime", Listed.Info.ModificationTime, Expected.Modification},
               {"LastAccessTime", Listed.Info.LastAccessTime, Expected.Access}};
  for (const auto &T : Times) {
    // The manifest holds times in NTFS form, so each is converted to calendar form before it is
    // compared with the driver's EFI_TIME.
    EFI_TIME Want = image::NtfsTimeToCalendar(T.Want);
    EXPECT_TRUE(image::SameTime(T.Got, Want))
        << T.What << " " << image::FormatTime(T.Got) << ", expected " << image::FormatTime(Want);
  }
}
