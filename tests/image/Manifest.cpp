// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "SimFirmware.h"

namespace image {

namespace {

// Turns a tab-separated manifest file into a Manifest that tests compare a driver's answers with,
// and computes the expected values they need. LoadManifests finds the names and LoadManifest hands
// each file to Parse, which gathers lines that refer to entries by path, joins them to the
// entries, then applies links. The query methods work on the finished Entries, so they are
// meaningful only after a successful load. The remaining functions keep no state: they derive
// pattern bytes, driver paths and calendar times from their arguments alone.
constexpr char kHeader[] = "#korrin-manifest 1";
constexpr size_t kEntryFields = 11;
constexpr uint32_t kNtfsDirectory = 0x10000000;
constexpr uint32_t kNtfsUnlisted = 0x4000;                 // encrypted
constexpr uint32_t kNtfsReparseOverHole = 0x0400 | 0x0200;  // reparse point and sparse: data kept elsewhere
constexpr uint32_t kCompactOsTag = 0x80000017;                // ... except Compact OS files, which are read
constexpr uint32_t kEfiAttributeMask = 0x37;
constexpr uint64_t kPatternMultiplier = 0x9E3779B97F4A7C15ull;
constexpr unsigned kPatternShift = 29;

std::vector<std::string> Split(const std::string &Line, char Separator) {
  std::vector<std::string> Fields;
  std::stringstream In(Line);
  std::string Field;
  while (std::getline(In, Field, Separator)) {
    Fields.push_back(Field);
  }
  // getline yields no field after a final separator, so "a\t" would give one field instead of two
  // and the callers' field counts would be off. An empty Line gives no fields at all.
  if (!Line.empty() && Line.back() == Separator) {
    Fields.emplace_back();
  }
  return Fields;
}

// Paths carry a TAB as \t and a backslash as \\.
std::string UnescapePath(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); I++) {
    // An escape is consumed as a pair, so an escaped backslash followed by a plain t stays a
    // backslash and a t. A lone backslash at the end is copied as it is.
    if (Text[I] == '\\' && I + 1 < Text.size()) {
      Out.push_back(Text[++I] == 't' ? '\t' : Text[I]);
    } else {
      Out.push_back(Text[I]);
    }
  }
  return Out;
}

bool ParseEntry(const std::vector<std::string> &F, Entry *Out) {
  if (F.size() != kEntryFields || (F[0] != "d" && F[0] != "f")) {
    return false;
  }
  Out->IsDirectory = F[0] == "d";
  Out->Record = std::stoull(F[1]);
  Out->Size = std::stoull(F[2]);
  Out->ListedSize = std::stoull(F[3]);
  Out->ListedAllocated = std::stoull(F[4]);
  Out->NtfsAttributes = static_cast<uint32_t>(std::stoul(F[5], nullptr, 16));
  Out->Creation = std::stoull(F[6]);
  Out->Modification = std::stoull(F[7]);
  Out->Access = std::stoull(F[8]);
  Out->Sha256 = F[9];
  Out->Path = UnescapePath(F[10]);
  // The index entry's times serve as defaults; Parse replaces them when the path has a times line.
  Out->OwnCreation = Out->Creation;
  Out->OwnModification = Out->Modification;
  Out->OwnAccess = Out->Access;
  return true;
}

bool ParseRuns(const std::vector<std::string> &F, Manifest *M) {
  std::vector<Run> Runs;
  // Each pair is start cluster, colon, cluster count, both decimal: "100:8 300:4" is 8 clusters at
  // 100, then 4 at 300. The order is kept, as it gives the runs' positions in the file.
  for (const auto &Pair : Split(F[2], ' ')) {
    size_t Colon = Pair.find(':');
    if (Colon == std::string::npos) {
      return false;
    }
    Runs.push_back({std::stoull(Pair.substr(0, Colon)), std::stoull(Pair.substr(Colon + 1))});
  }
  M->PatternRuns[F[1]] = Runs;
  return true;
}

// A link the driver follows shows its target under its own name (a
// directory with the target's children); one it does not ("-") is not
// listed at all.
void ApplyLinks(const std::map<std::string, std::string> &Links, Manifest *M) {
  if (Links.empty()) {
    return;
  }
  std::vector<Entry> Out;
  for (const Entry &E : M->Entries) {
    // The link's own entry goes first, so that a followed link appears once, as its target, and an
    // unfollowed one not at all.
    if (Links.count(E.Path) == 0) {
      Out.push_back(E);
    }
  }
  for (const auto &[Link, Target] : Links) {
    if (Target == "-") {
      continue;
    }
    for (const Entry &E : M->Entries) {
      // The added "/" keeps a target "/a" from also matching "/ab".
      if (E.Path == Target || E.Path.rfind(Target + "/", 0) == 0) {
        Entry Copy = E;
        // With link "/l" and target "/a", "/a/b" becomes "/l/b". The copy keeps the target's
        // record number, times and hash.
        Copy.Path = Link + E.Path.substr(Target.size());
        Out.push_back(Copy);
      }
    }
  }
  // Comparing components keeps a directory's subtree together: as plain strings "/a b" would fall
  // between "/a" and "/a/b", since a space sorts before a slash. The root has no components and so
  // stays first, as Parse requires.
  auto Components = [](const std::string &P) { return P == "/" ? std::vector<std::string>{} : Split(P, '/'); };
  std::stable_sort(Out.begin(), Out.end(),
                   [&](const Entry &A, const Entry &B) { return Components(A.Path) < Components(B.Path); });
  M->Entries = Out;
}

bool Parse(const std::string &Path, Manifest *M) {
  std::ifstream In(Path);
  std::string Line;
  std::map<std::string, uint32_t> Tags;
  std::map<std::string, std::string> Links;
  std::map<std::string, std::vector<uint64_t>> OwnTimes;
  std::map<std::string, std::vector<std::string>> Aliases;
  // A file that cannot be opened fails here too, since its first getline fails.
  if (!std::getline(In, Line) || Line != kHeader) {
    return false;
  }
  while (std::getline(In, Line)) {
    auto F = Split(Line, '\t');
    if (F.empty()) {
      continue;
    }
    if (F[0] == "volume" && F.size() == 5) {
      M->Label = F[1];
      M->ClusterSize = static_cast<uint32_t>(std::stoul(F[2]));
      M->SectorSize = static_cast<uint32_t>(std::stoul(F[3]));
      M->RecordSize = static_cast<uint32_t>(std::stoul(F[4]));
    } else if (F[0] == "pattern" && F.size() == 3) {
      M->HasPattern = true;
      M->PatternOffset = std::stoull(F[1]);
      M->PatternLength = std::stoull(F[2]);
    } else if (F[0] == "runs" && F.size() == 3) {
      if (!ParseRuns(F, M)) {
        return false;
      }
    } else if (F[0] == "link" && F.size() == 3) {
      Links[F[1]] = F[2];
    } else if (F[0] == "reparse" && F.size() == 3) {
      Tags[F[1]] = static_cast<uint32_t>(std::stoul(F[2], nullptr, 16));
    } else if (F[0] == "times" && F.size() == 5) {
      OwnTimes[UnescapePath(F[1])] = {std::stoull(F[2]), std::stoull(F[3]), std::stoull(F[4])};
    } else if (F[0] == "short" && F.size() == 3) {
      Aliases[UnescapePath(F[1])].push_back(F[2]);
    } else {
      // Whatever matched no keyword with its exact field count must be an entry; a volume line
      // with a field missing ends up here and is rejected.
      Entry E;
      if (!ParseEntry(F, &E)) {
        return false;
      }
      M->Entries.push_back(E);
    }
  }
  // Joined only after the last line is read, so these lines may stand before or after the entry
  // they name.
  for (Entry &E : M->Entries) {
    auto Tag = Tags.find(E.Path);
    E.ReparseTag = Tag != Tags.end() ? Tag->second : 0;
    auto Own = OwnTimes.find(E.Path);
    if (Own != OwnTimes.end()) {
      E.OwnCreation = Own->second[0];
      E.OwnModification = Own->second[1];
      E.OwnAccess = Own->second[2];
    }
    auto Alias = Aliases.find(E.Path);
    if (Alias != Aliases.end()) {
      E.ShortNames = Alias->second;
    }
  }
  // Runs last so that the copies made for links carry the tags, times and short names set above.
  ApplyLinks(Links, M);
  // ClusterSize is still 0 if no volume line was read.
  return M->ClusterSize != 0 && !M->Entries.empty() && M->Entries.front().Path == "/";
}

}  // namespace

std::string Entry::Name() const { return Path == "/" ? "" : Path.substr(Path.rfind('/') + 1); }

std::string Entry::Parent() const {
  size_t Slash = Path.rfind('/');
  // The root counts as its own parent, which is why Children leaves it out explicitly.
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

uint64_t Entry::EfiAttribute() const {
  uint32_t Attributes = NtfsAttributes;
  if ((Attributes & kNtfsDirectory) != 0) {
    // NTFS marks a directory with a high bit that the mask would drop, so it is moved to EFI's bit
    // first: 0x10000020 becomes 0x30.
    Attributes = (Attributes & ~kNtfsDirectory) | EFI_FILE_DIRECTORY;
  }
  return Attributes & kEfiAttributeMask;
}

bool Entry::ListedByDriver() const {
  return (NtfsAttributes & kNtfsUnlisted) == 0 &&
         ((NtfsAttributes & kNtfsReparseOverHole) != kNtfsReparseOverHole || ReparseTag == kCompactOsTag);
}

// The pointer leads into Entries and is valid only while that vector is neither changed nor
// destroyed; the same holds for Children.
const Entry *Manifest::Find(const std::string &Path) const {
  for (const auto &E : Entries) {
    if (E.Path == Path) {
      return &E;
    }
  }
  return nullptr;
}

std::vector<const Entry *> Manifest::Children(const std::string &Directory) const {
  std::vector<const Entry *> Out;
  for (const auto &E : Entries) {
    if (E.Path != "/" && E.Parent() == Directory && E.ListedByDriver()) {
      Out.push_back(&E);
    }
  }
  return Out;
}

bool Manifest::Reachable(const Entry &E) const {
  // Every directory above E must have an entry, because Find's result is used unchecked. The root
  // itself is not tested.
  for (const Entry *At = &E; At->Path != "/"; At = Find(At->Parent())) {
    if (!At->ListedByDriver()) {
      return false;
    }
  }
  return true;
}

// M should be freshly constructed, since parsing appends to Entries. After a failure it may be
// partly filled.
bool LoadManifest(const std::string &Dir, const std::string &Name, Manifest *M) {
  M->Name = Name;
  M->ImagePath = Dir + "/" + Name + ".img";
  return Parse(Dir + "/" + Name + ".manifest", M);
}

std::vector<Manifest> LoadManifests() {
  std::vector<Manifest> Out;
  const std::string Dir = KORRIN_IMAGE_DIR;
  DIR *Handle = opendir(Dir.c_str());
  if (Handle == nullptr) {
    ADD_FAILURE() << "no image directory " << Dir << " (build the korrin_test_images target)";
    return Out;
  }
  std::vector<std::string> Names;
  while (dirent *D = readdir(Handle)) {
    std::string File = D->d_name;
    const std::string Suffix = ".manifest";
    if (File.size() > Suffix.size() && File.compare(File.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
      Names.push_back(File.substr(0, File.size() - Suffix.size()));
    }
  }
  closedir(Handle);
  // readdir promises no order; sorting makes runs repeatable.
  std::sort(Names.begin(), Names.end());
  for (const auto &Name : Names) {
    Manifest M;
    if (!LoadManifest(Dir, Name, &M)) {
      ADD_FAILURE() << "malformed manifest " << Name;
      // One malformed manifest fails the test, but the others are still loaded and returned.
      continue;
    }
    Out.push_back(std::move(M));
  }
  if (Out.empty()) {
    ADD_FAILURE() << "no manifests in " << Dir;
  }
  return Out;
}

// Each byte depends only on its disk offset, so a range gives the same bytes however it is split.
// Offset 10 is byte 2, counted from the low end, of the mixed word for index 1. The multiplication
// wraps modulo 2^64.
void FillPattern(uint64_t Offset, uint8_t *Out, size_t Size) {
  for (size_t I = 0; I < Size; I++) {
    uint64_t At = Offset + I;
    uint64_t Word = (At / 8) * kPatternMultiplier;
    Word ^= Word >> kPatternShift;
    Out[I] = static_cast<uint8_t>(Word >> (8 * (At % 8)));
  }
}

std::u16string DriverPath(const std::string &Path) {
  std::string Copy = Path;
  std::replace(Copy.begin(), Copy.end(), '/', '\\');
  return sim::ToUtf16(Copy);
}

// Calendar date of an NTFS time by whole days since 1601-01-01 (a Monday
// in the proleptic Gregorian calendar), counted through 400-year cycles.
EFI_TIME NtfsTimeToCalendar(uint64_t NtfsTime) {
  constexpr uint64_t kUnitsPerSecond = 10000000, kSecondsPerDay = 86400;
  uint64_t Seconds = NtfsTime / kUnitsPerSecond;
  uint64_t Days = Seconds / kSecondsPerDay, Of = Seconds % kSecondsPerDay;
  auto Leap = [](uint64_t Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; };
  // 400 Gregorian years have 146097 days (400 * 365 + 97), so whole cycles are skipped and the
  // loop below runs fewer than 400 times. For 116444736000000000, Days is 134774: no full cycle,
  // then 369 years are taken off, leaving day 0 of 1970.
  uint64_t Year = 1601 + 400 * (Days / 146097);
  Days %= 146097;
  while (Days >= (Leap(Year) ? 366u : 365u)) {
    Days -= Leap(Year) ? 366 : 365;
    Year++;
  }
  const int Lengths[] = {31, Leap(Year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int Month = 0;
  while (Days >= static_cast<uint64_t>(Lengths[Month])) {
    Days -= Lengths[Month++];
  }
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(Year);
  T.Month = static_cast<UINT8>(Month + 1);
  T.Day = static_cast<UINT8>(Days + 1);
  T.Hour = static_cast<UINT8>(Of / 3600);
  T.Minute = static_cast<UINT8>(Of / 60 % 60);
  T.Second = static_cast<UINT8>(Of % 60);
  // The remainder is below 10,000,000 units of 100 ns, so the product stays under a second and
  // fits 32 bits.
  T.Nanosecond = static_cast<UINT32>(NtfsTime % kUnitsPerSecond * 100);
  T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return T;
}

bool SameTime(const EFI_TIME &A, const EFI_TIME &B) {
  // Compared field by field because EFI_TIME has padding bytes that carry no meaning.
  return A.Year == B.Year && A.Month == B.Month && A.Day == B.Day && A.Hour == B.Hour &&
         A.Minute == B.Minute && A.Second == B.Second && A.Nanosecond == B.Nanosecond &&
         A.TimeZone == B.TimeZone && A.Daylight == B.Daylight;
}

std::string FormatTime(const EFI_TIME &T) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02uT%02u:%02u:%02u.%09u tz %d dl %u", T.Year, T.Month, T.Day,
                T.Hour, T.Minute, T.Second, T.Nanosecond, T.TimeZone, T.Daylight);
  return Text;
}

}  // namespace image
