// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// extract: a file or a whole tree copied out of the volume through the
// driver, into a host directory.
//
// Everything is written relative to an open descriptor of its directory
// (openat, mkdirat, renameat), and every directory below DEST is entered
// with O_NOFOLLOW, so no name on the volume and no symbolic link already
// in DEST can lead a write outside DEST. A file is written to a fresh
// temporary name and renamed over its own name at the end: whatever stood
// there (a file linked from elsewhere, a symbolic link) is replaced, never
// written through, and a file that fails part-way leaves nothing behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "Unicode.h"

namespace korrin {

namespace {

constexpr unsigned kMaxDepth = 128;
constexpr mode_t kFileMode = 0666;       // less the umask
constexpr mode_t kDirectoryMode = 0777;  // less the umask
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr double kMegabyte = 1e6;
constexpr unsigned kMaxTemporaryTries = 100;

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPer400Years = 146097;
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysToUnixEpoch = 719468;

// Days since 1970-01-01 of a civil date, counting years from 1 March so
// that the leap day ends a year.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day) {
  Year -= Month <= 2 ? 1 : 0;
  int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  int64_t YearOfEra = Year - Era * 400;
  int64_t DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * kDaysPer400Years + DayOfEra - kDaysToUnixEpoch;
}

// An EFI_TIME as a host time; UTIME_OMIT for a time the record leaves
// unset. Local times with a zone are brought to UTC (local = UTC - zone).
timespec HostTime(const EFI_TIME &Time) {
  timespec Out = {};
  if (Time.Year == 0 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31) {
    Out.tv_nsec = UTIME_OMIT;
    return Out;
  }
  int64_t Seconds = DaysFromCivil(Time.Year, Time.Month, Time.Day) * kSecondsPerDay + Time.Hour * 3600 +
                    Time.Minute * kSecondsPerMinute + Time.Second;
  if (Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE) {
    Seconds += int64_t{Time.TimeZone} * kSecondsPerMinute;
  }
  Out.tv_sec = static_cast<time_t>(Seconds);
  Out.tv_nsec = static_cast<long>(Time.Nanosecond % 1000000000u);
  return Out;
}

std::string HostError(const char *What) { return std::string(What) + ": " + std::strerror(errno); }

std::string MegabytesText(double Bytes) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.1f MB", Bytes / kMegabyte);
  return Text;
}

class Extractor {
public:
  explicit Extractor(const Arguments &Args)
      : Args_(Args), Buffer_(static_cast<size_t>(Args.PieceSize)), Progress_(isatty(STDERR_FILENO) != 0),
        Start_(Clock::now()), Shown_(Start_) {}

  int Run(const Session &Volume);

private:
  using Clock = std::chrono::steady_clock;

  void Fail(const std::string &Subject, const std::string &What);
  void ShowProgress(bool Force);
  void ClearProgress();
  void Summary();

  // The host name of an entry in a directory where Taken names have been
  // written; false (with the reason reported) when it cannot be written.
  bool HostName(const FileRecord &Entry, const std::string &Path, std::set<std::string> *Taken, std::string *Out);
  void CopyDirectory(const FileHandle &Directory, int Into, const std::string &Path, bool AtRoot, unsigned Depth);
  void CopyEntry(const FileHandle &Directory, const FileRecord &Entry, int Into, const std::string &Name,
                 const std::string &Path, unsigned Depth);
  void CopyFile(const FileHandle &File, const FileRecord &Record, int Into, const std::string &Name,
                const std::string &Path);
  // Makes directory Name in Into (or takes the one there) and opens it;
  // -1 after reporting the failure.
  int MakeDirectory(int Into, const std::string &Name, const std::string &Path);
  bool WriteAll(int File, const uint8_t *Data, size_t Size);

  const Arguments &Args_;
  std::vector<uint8_t> Buffer_;
  bool Progress_;
  Clock::time_point Start_;
  Clock::time_point Shown_;
  bool ProgressOnScreen_ = false;
  uint64_t Files_ = 0;
  uint64_t Directories_ = 0;
  uint64_t Bytes_ = 0;
  uint64_t Failed_ = 0;
};

void Extractor::Fail(const std::string &Subject, const std::string &What) {
  ClearProgress();
  Complain(Subject, What);
  Failed_++;
}

void Extractor::ClearProgress() {
  if (ProgressOnScreen_) {
    std::fputs("\r\x1b[K", stderr);
    ProgressOnScreen_ = false;
  }
}

void Extractor::ShowProgress(bool Force) {
  if (!Progress_) {
    return;
  }
  Clock::time_point Now = Clock::now();
  if (!Force && Now - Shown_ < kProgressInterval) {
    return;
  }
  Shown_ = Now;
  double Seconds = std::chrono::duration<double>(Now - Start_).count();
  double Rate = Seconds > 0 ? static_cast<double>(Bytes_) / Seconds : 0;
  std::fprintf(stderr, "\r\x1b[K%llu files, %s, %s/s", static_cast<unsigned long long>(Files_),
               MegabytesText(static_cast<double>(Bytes_)).c_str(), MegabytesText(Rate).c_str());
  std::fflush(stderr);
  ProgressOnScreen_ = true;
}

void Extractor::Summary() {
  ClearProgress();
  double Seconds = std::chrono::duration<double>(Clock::now() - Start_).count();
  double Rate = Seconds > 0 ? static_cast<double>(Bytes_) / Seconds : 0;
  std::printf("extracted %llu files and %llu directories, %llu bytes (%s) in %.2f s, %s/s",
              static_cast<unsigned long long>(Files_), static_cast<unsigned long long>(Directories_),
              static_cast<unsigned long long>(Bytes_), MegabytesText(static_cast<double>(Bytes_)).c_str(), Seconds,
              MegabytesText(Rate).c_str());
  if (Failed_ != 0) {
    std::printf("; %llu entries not copied", static_cast<unsigned long long>(Failed_));
  }
  std::printf("\n");
}

bool Extractor::HostName(const FileRecord &Entry, const std::string &Path, std::set<std::string> *Taken,
                         std::string *Out) {
  // The driver lists no such names; a damaged index must not make one
  // reach the host's path resolution all the same.
  const std::u16string &Name = Entry.Name;
  if (Name.empty() || Name == u"." || Name == u".." || Name.find(u'/') != std::u16string::npos) {
    Fail(Path, "not copied: its name cannot be a file name here");
    return false;
  }
  *Out = Entry.FileName;
  if (!Taken->insert(*Out).second) {
    Fail(Path, "not copied: another entry of its directory is written under the same name");
    return false;
  }
  return true;
}

bool Extractor::WriteAll(int File, const uint8_t *Data, size_t Size) {
  while (Size != 0) {
    ssize_t Written = write(File, Data, Size);
    if (Written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    Data += Written;
    Size -= static_cast<size_t>(Written);
  }
  return true;
}

int Extractor::MakeDirectory(int Into, const std::string &Name, const std::string &Path) {
  if (mkdirat(Into, Name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    Fail(Path, HostError("cannot make the directory"));
    return -1;
  }
  int Directory = openat(Into, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Directory < 0) {
    Fail(Path, errno == ELOOP || errno == ENOTDIR
                   ? "not copied: the destination holds something other than a directory there "
                     "(a symbolic link is not followed)"
                   : HostError("cannot open the directory"));
  }
  return Directory;
}

void Extractor::CopyFile(const FileHandle &File, const FileRecord &Record, int Into, const std::string &Name,
                         const std::string &Path) {
  std::string Temporary;
  int Out = -1;
  for (unsigned Try = 0; Out < 0 && Try < kMaxTemporaryTries; Try++) {
    Temporary = ".korrin-ntfs-" + std::to_string(getpid()) + "-" + std::to_string(Files_) + "-" + std::to_string(Try);
    Out = openat(Into, Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (Out < 0 && errno != EEXIST) {
      break;
    }
  }
  if (Out < 0) {
    Fail(Path, HostError("cannot create the file"));
    return;
  }
  std::string Problem;
  for (;;) {
    UINTN Size = Buffer_.size();
    EFI_STATUS Status = File.Get()->Read(File.Get(), &Size, Buffer_.data());
    if (EFI_ERROR(Status)) {
      Problem = Explain(Status);
      break;
    }
    if (Size == 0) {
      break;
    }
    if (!WriteAll(Out, Buffer_.data(), Size)) {
      Problem = HostError("cannot write the file");
      break;
    }
    Bytes_ += Size;
    ShowProgress(false);
  }
  if (Problem.empty()) {
    timespec Times[2] = {HostTime(Record.LastAccessTime), HostTime(Record.ModificationTime)};
    if (futimens(Out, Times) != 0) {
      Problem = HostError("cannot set its times");
    }
  }
  if (close(Out) != 0 && Problem.empty()) {
    Problem = HostError("cannot write the file");
  }
  if (Problem.empty() && renameat(Into, Temporary.c_str(), Into, Name.c_str()) != 0) {
    Problem = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST
                  ? "not copied: the destination holds a directory of that name"
                  : HostError("cannot write the file");
  }
  if (!Problem.empty()) {
    unlinkat(Into, Temporary.c_str(), 0);
    Fail(Path, Problem);
    return;
  }
  Files_++;
}

void Extractor::CopyEntry(const FileHandle &Directory, const FileRecord &Entry, int Into, const std::string &Name,
                          const std::string &Path, unsigned Depth) {
  FileHandle Handle;
  EFI_STATUS Status = Directory.Open(Entry.Name, &Handle);
  // The handle's own record: the file's size and times as the file holds
  // them, where the listing's copy may be stale.
  FileRecord Record;
  if (!EFI_ERROR(Status)) {
    Status = Handle.Info(&Record);
  }
  if (EFI_ERROR(Status)) {
    Fail(Path, Explain(Status));
    return;
  }
  if ((Record.Attribute & EFI_FILE_DIRECTORY) == 0) {
    CopyFile(Handle, Record, Into, Name, Path);
    return;
  }
  if (Depth == 0) {
    Fail(Path, "not copied: too deep");
    return;
  }
  int Child = MakeDirectory(Into, Name, Path);
  if (Child < 0) {
    return;
  }
  CopyDirectory(Handle, Child, Path, false, Depth - 1);
  timespec Times[2] = {HostTime(Record.LastAccessTime), HostTime(Record.ModificationTime)};
  if (futimens(Child, Times) != 0) {
    Fail(Path, HostError("cannot set its times"));
  }
  close(Child);
  Directories_++;
}

void Extractor::CopyDirectory(const FileHandle &Directory, int Into, const std::string &Path, bool AtRoot,
                              unsigned Depth) {
  std::set<std::string> Taken;
  FileRecord Entry;
  std::string Name;
  for (;;) {
    bool End = false;
    EFI_STATUS Status = Directory.NextEntry(&Entry, &End);
    if (EFI_ERROR(Status)) {
      Fail(Path.empty() ? "/" : Path, "the listing stopped: " + Explain(Status));
      return;
    }
    if (End) {
      return;
    }
    if (Entry.Name == u"." || Entry.Name == u"..") {
      continue;
    }
    if (AtRoot && !Args_.All && IsMetadataName(Entry.Name)) {
      continue;
    }
    std::string EntryPath = Path + "/" + Entry.FileName;
    if (HostName(Entry, EntryPath, &Taken, &Name)) {
      CopyEntry(Directory, Entry, Into, Name, EntryPath, Depth);
    }
  }
}

int Extractor::Run(const Session &Volume) {
  FileHandle Handle;
  FileRecord Record;
  EFI_STATUS Status = Volume.OpenPath(Args_.Path, &Handle);
  if (!EFI_ERROR(Status)) {
    Status = Handle.Info(&Record);
  }
  std::string Shown = Args_.Path.empty() ? "/" : Args_.Path;
  if (EFI_ERROR(Status)) {
    return Refused(Shown, Status);
  }
  const char *Destination = Args_.Destination.c_str();
  if (mkdir(Destination, kDirectoryMode) != 0 && errno != EEXIST) {
    Complain(Args_.Destination, HostError("cannot make the directory"));
    return kExitUsage;
  }
  int Into = open(Destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Into < 0) {
    Complain(Args_.Destination, HostError("cannot open the directory"));
    return kExitUsage;
  }
  if ((Record.Attribute & EFI_FILE_DIRECTORY) != 0) {
    std::string Path;
    for (char C : Args_.Path) {
      Path += C == '\\' ? '/' : C;
    }
    while (!Path.empty() && Path.back() == '/') {
      Path.pop_back();
    }
    bool AtRoot = Path.find_first_not_of('/') == std::string::npos;
    CopyDirectory(Handle, Into, AtRoot ? "" : Path, AtRoot, kMaxDepth);
  } else {
    std::set<std::string> Taken;
    std::string Name;
    if (HostName(Record, Shown, &Taken, &Name)) {
      CopyFile(Handle, Record, Into, Name, Shown);
    }
  }
  close(Into);
  ShowProgress(true);
  Summary();
  return Failed_ == 0 ? kExitSuccess : kExitRefused;
}

}  // namespace

int Extract(const Session &Volume, const Arguments &Args) {
  Extractor Copier(Args);
  return Copier.Run(Volume);
}

}  // namespace korrin
