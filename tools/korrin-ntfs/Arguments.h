// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The command line of korrin-ntfs.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korrin {

enum class Command { Info, Ls, Tree, Stat, Cat, Extract, Partitions };

struct Arguments {
  std::optional<uint32_t> Partition;  // 1-based
  std::optional<uint64_t> Offset;     // bytes
  std::optional<uint32_t> BlockSize;  // the disk's sector size
  bool Json = false;
  bool Help = false;
  bool Version = false;
  // ls, tree and extract also show the root's metadata files ($MFT, ...).
  bool All = false;
  // cat's Read size in bytes.
  uint64_t PieceSize = 1024 * 1024;
  // Report pool and device counters on standard error at the end.
  bool Stats = false;
  std::string Image;
  Command Action = Command::Info;
  std::string Path;  // empty: the root
  bool HasPath = false;
  std::string Destination;  // extract's host directory
};

extern const char kUsage[];
extern const char kVersion[];

// Parses argv. Returns false with a message in Error for a usage error.
bool ParseArguments(int Argc, char **Argv, Arguments *Out, std::string *Error);

}  // namespace korrin
