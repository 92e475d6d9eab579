// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A crafted volume for clients that recurse into every listed directory:
// beside an ordinary tree its indexes hold entries no listing may show
// (an empty name, "." and ".." as names, names holding a backslash, a slash
// or a NUL unit, the root's own "." entry) and entries whose record is their own
// directory or one above it, in index roots and in INDX blocks. A file
// also has a second name in another directory (a hard link), which is
// ordinary. Unit tests, the fuzz seeds and the firmware tests use it.

#pragma once

#include <string>
#include <vector>

#include "NtfsFixture.h"

namespace ntfsfix {

struct HostileItem {
  std::u16string Path;  // from the root, '/' between names, no leading '/'
  UINT64 Record;
  bool Directory;
  std::vector<UINT8> Contents;  // files
};

struct HostileEntry {
  std::u16string Directory;  // as in HostileItem::Path; empty for the root
  std::u16string Name;
  UINT64 Target;
};

struct HostileTree {
  std::vector<HostileItem> Ordinary;  // every object a listing shows, parents before children
  std::vector<HostileEntry> Crafted;  // every entry it must not show
};

constexpr char16_t HostileLabel[] = u"HOSTILE";

// Fills Vol (a fresh fixture) with the tree and its crafted entries, and
// labels the volume; the caller builds it.
HostileTree AddHostileTree(NtfsFixture &Vol);

}  // namespace ntfsfix
