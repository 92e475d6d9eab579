// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Reparse points for synthetic volumes. Compact OS files: the
// "WofCompressedData" stream of a plain text (its chunk offset table, then
// each chunk compressed by the WIM library's compressors, or stored plainly
// where they decline or are not built), and a file carrying it as Windows
// lays one out. Symbolic links: Interix links and symbolic-link or junction
// reparse points.

#pragma once

#include <vector>

#include "NtfsFixture.h"

namespace ntfsfix {

struct WofStream {
  std::vector<UINT8> Bytes;        // the table, then the chunks
  std::vector<UINT64> ChunkStart;  // where each chunk's stored bytes begin in Bytes
  std::vector<UINT32> Stored;      // their stored sizes
  UINT32 EntryBytes = 4;
};

UINT32 WofChunkSize(UINT32 Algorithm);
// Compress false stores every chunk plainly.
WofStream MakeWofStream(UINT32 Algorithm, const std::vector<UINT8> &Plain, bool Compress = true);
// The reparse point value (header and data) of a Compact OS file.
std::vector<UINT8> WofReparsePoint(UINT32 Algorithm, UINT32 Provider = NTFS_WOF_PROVIDER_FILE);
// A file of PlainSize bytes whose unnamed $DATA is a hole, with Stream as
// its WofCompressedData and the reparse point, sparse and reparse bits and
// tag in its keys.
UINT64 AddWofFile(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, UINT32 Algorithm, UINT64 PlainSize,
                  const std::vector<UINT8> &Stream);

// A system file holding "IntxLNK\1" and Target.
UINT64 AddInterixLink(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, const std::u16string &Target);
// A file (or directory) with a reparse point of Tag whose substitute and
// print names are Target, marked relative when asked, and Tag in its keys.
UINT64 AddReparseLink(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Name, UINT32 Tag,
                      const std::u16string &Target, bool Relative, bool Directory = false);

}  // namespace ntfsfix
