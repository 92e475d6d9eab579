// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver on the simulated firmware over one disk image, and the file
// protocol calls the commands make through it.

#pragma once

#include <cstdint>
#include <string>

#include "Arguments.h"
#include "Output.h"
#include "SimFirmware.h"

namespace korrin {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// Prints "korrin-ntfs: SUBJECT: WHAT" on standard error.
void Complain(const std::string &Subject, const std::string &What);
// What a status means for a user, with its name: "no such file or
// directory (EFI_NOT_FOUND)".
std::string Explain(EFI_STATUS Status);
// Prints the explained status for Subject and returns kExitRefused.
int Refused(const std::string &Subject, EFI_STATUS Status);

// An EFI_FILE_PROTOCOL handle that is closed when it goes (unless it is the
// volume's root, which the session closes).
class FileHandle {
public:
  FileHandle() = default;
  explicit FileHandle(EFI_FILE_PROTOCOL *File, bool Owned = true) : File_(File), Owned_(Owned) {}
  FileHandle(FileHandle &&Other) noexcept;
  FileHandle &operator=(FileHandle &&Other) noexcept;
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle();

  EFI_FILE_PROTOCOL *Get() const { return File_; }

  // Opens Name (UTF-16, '\' separators) relative to this handle.
  EFI_STATUS Open(const std::u16string &Name, FileHandle *Out) const;
  EFI_STATUS Info(FileRecord *Out) const;
  // The next entry of a directory listing; *End is set after the last.
  // The "." and ".." a subdirectory lists are passed over: they lead back.
  EFI_STATUS NextEntry(FileRecord *Out, bool *End) const;

private:
  void Release();
  EFI_FILE_PROTOCOL *File_ = nullptr;
  bool Owned_ = false;
};

class Session {
public:
  Session() = default;
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Loads the driver, attaches the image as a disk and opens the volume.
  // Returns kExitSuccess, or the exit status after reporting the failure.
  int Start(const Arguments &Args);

  FileHandle Root() const { return FileHandle(Root_, false); }
  // Opens Path ('/' or '\' separators, from the root); the root itself for
  // an empty path.
  EFI_STATUS OpenPath(const std::string &Path, FileHandle *Out) const;
  EFI_STATUS Volume(VolumeRecord *Out) const;
  // The "stats ..." line of --stats: pool and device counters so far.
  std::string StatsLine() const;

private:
  sim::Firmware Fw_;
  sim::Disk *Disk_ = nullptr;
  EFI_FILE_PROTOCOL *Root_ = nullptr;
  uint32_t SectorSize_ = 0;  // the boot sector's
};

// Out: the record in a filled EFI_FILE_INFO buffer of Size bytes (its
// FileName keeps the room it had).
void ParseFileInfo(const uint8_t *Buffer, size_t Size, FileRecord *Out);

}  // namespace korrin
