// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The manifests scripts/make-test-images.sh writes beside each test volume
// (the format is described at the top of that script), and what a test
// derives from them: the children of a directory, the EFI view of an entry,
// and the bytes of the pattern that stands in for disk space beyond an image.

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "Uefi.h"

namespace image {

struct Entry {
  bool IsDirectory = false;
  uint64_t Record = 0;
  uint64_t Size = 0;             // the data's true length
  uint64_t ListedSize = 0;       // as the parent's index entry holds them
  uint64_t ListedAllocated = 0;
  uint32_t NtfsAttributes = 0;
  uint64_t Creation = 0, Modification = 0, Access = 0;  // NTFS 100-ns counts
  std::string Sha256;            // "-" when not known
  std::string Path;              // "/a/b"
  uint32_t ReparseTag = 0;       // from the volume's reparse lines
  // The object's own times ($STANDARD_INFORMATION), which a handle on it
  // reports: the volume's times lines, else the index entry's.
  uint64_t OwnCreation = 0, OwnModification = 0, OwnAccess = 0;
  std::vector<std::string> ShortNames;  // DOS 8.3 aliases its directory holds for it

  std::string Name() const;      // last component ("" for the root)
  std::string Parent() const;    // "/a" for "/a/b", "/" for "/a"
  // What a directory listing reports for this entry.
  uint64_t ListedFileSize() const { return IsDirectory ? 0 : ListedSize; }
  uint64_t ListedPhysicalSize() const { return IsDirectory ? 0 : ListedAllocated; }
  uint64_t EfiAttribute() const;
  // Encrypted files, and those whose reparse point keeps their data
  // elsewhere (reparse and sparse) but for Compact OS files, are left out of
  // listings.
  bool ListedByDriver() const;
};

struct Run {
  uint64_t Lcn;
  uint64_t Clusters;
};

struct Manifest {
  std::string Name;        // "c512"
  std::string ImagePath;   // ".../c512.img"
  std::string Label;
  uint32_t ClusterSize = 0, SectorSize = 0, RecordSize = 0;
  bool HasPattern = false;
  uint64_t PatternOffset = 0, PatternLength = 0;
  std::map<std::string, std::vector<Run>> PatternRuns;  // files whose bytes lie in the pattern
  std::vector<Entry> Entries;  // sorted by path, the root first

  const Entry *Find(const std::string &Path) const;
  // The children a listing of Directory shows.
  std::vector<const Entry *> Children(const std::string &Directory) const;
  // Whether a path walk reaches the entry: it and every directory above it are listed.
  bool Reachable(const Entry &E) const;
};

// The manifest Dir/Name.manifest of the image Dir/Name.img; false when it
// cannot be read or is malformed.
bool LoadManifest(const std::string &Dir, const std::string &Name, Manifest *M);

// Every manifest in the image directory, in name order; fails the calling
// test (and returns none) when the directory holds none or one is malformed.
std::vector<Manifest> LoadManifests();

// The pattern served beyond an image's end, byte by byte from disk offset Offset.
void FillPattern(uint64_t Offset, uint8_t *Out, size_t Size);

std::string Sha256Hex(const std::vector<uint8_t> &Bytes);

EFI_TIME NtfsTimeToCalendar(uint64_t NtfsTime);
bool SameTime(const EFI_TIME &A, const EFI_TIME &B);
std::string FormatTime(const EFI_TIME &Time);  // for failure messages

// Path as the driver takes it: '\' separators.
std::u16string DriverPath(const std::string &Path);

}  // namespace image
