// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The command line of korrin-ntfs.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korrin {

enum class Command { Info, Ls, Tree, Stat, Cat };

struct Arguments {
  std::optional<uint32_t> Partition;  // 1-based
  std::optional<uint64_t> Offset;     // bytes
  std::optional<uint32_t> BlockSize;
  bool Json = false;
  bool Help = false;
  // cat's Read size in bytes.
  uint64_t PieceSize = 1024 * 1024;
  // Report pool and device counters on standard error at the end.
  bool Stats = false;
  std::string Image;
  Command Action = Command::Info;
  std::string Path;  // empty: the root
  bool HasPath = false;
};

extern const char kUsage[];

// Parses argv. Returns false with a message in Error for a usage error.
bool ParseArguments(int Argc, char **Argv, Arguments *Out, std::string *Error);

}  // namespace korrin
