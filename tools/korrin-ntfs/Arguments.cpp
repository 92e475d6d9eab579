// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korrin {

const char kUsage[] =
    "usage: korrin-ntfs [--partition N | --offset BYTES] [--block-size N] [--json]\n"
    "                   [--piece-size BYTES] [--stats] IMAGE COMMAND [PATH]\n"
    "\n"
    "Reads an NTFS volume in a disk image through the Korrin NTFS driver, running\n"
    "on a simulated firmware exactly as it runs on a real one.\n"
    "\n"
    "commands:\n"
    "  info              label, volume size, cluster size, read-only flag, driver and controller names\n"
    "  ls [PATH]         the directory listing of PATH (default the root), one entry per line\n"
    "  tree [PATH]       every entry below PATH, depth first, in listing order, with its path\n"
    "  stat PATH         EFI_FILE_INFO of a handle opened on PATH\n"
    "  cat PATH          the file's bytes on standard output\n"
    "\n"
    "options:\n"
    "  --partition N     use partition N (1-based) of the image's GPT or MBR partition table\n"
    "  --offset BYTES    the volume starts BYTES into the image\n"
    "  --block-size N    the disk's block size in bytes (default 512)\n"
    "  --json            for info, ls, tree and stat: one JSON object per line\n"
    "  --piece-size BYTES  cat reads the file in Reads of BYTES (default 1048576)\n"
    "  --stats           at the end, on standard error, one line:\n"
    "                    \"stats pool_peak_bytes=N pool_bytes_in_use=N device_reads=N device_bytes=N\"\n"
    "                    (the firmware pool's most bytes live at once and at the end,\n"
    "                    the disk reads made and the bytes they returned)\n"
    "  --help            this text\n"
    "\n"
    "PATH takes '/' or '\\' as separator and starts at the root. Without --partition\n"
    "or --offset, an image whose first sector is not an NTFS boot sector but holds a\n"
    "GPT or MBR partition table is read from its first NTFS partition.\n"
    "\n"
    "ls and tree print one line per entry: the attributes (d directory, r read-only,\n"
    "h hidden, s system, a archive), the size, the modification time and the name\n"
    "(tree: the path). JSON records carry the EFI_FILE_INFO fields FileName,\n"
    "FileSize, PhysicalSize, Attribute, CreateTime, LastAccessTime and\n"
    "ModificationTime (times as YYYY-MM-DDTHH:MM:SS.nnnnnnnnn), and in tree Path;\n"
    "info's keys are VolumeLabel, VolumeSize, BlockSize, ReadOnly, FreeSpace,\n"
    "DriverName and ControllerName.\n"
    "\n"
    "exit status: 0 success; 1 the driver refused (\"korrin-ntfs: PATH: EFI_NOT_FOUND\"\n"
    "on standard error, with the status's name); 2 a usage error or an unreadable image.\n";

namespace {

bool ParseNumber(const char *Text, uint64_t *Value) {
  if (Text == nullptr || *Text == '\0' || *Text == '-') {
    return false;
  }
  char *End = nullptr;
  errno = 0;
  unsigned long long Parsed = std::strtoull(Text, &End, 0);
  if (errno != 0 || *End != '\0') {
    return false;
  }
  *Value = Parsed;
  return true;
}

bool ParseCommand(const std::string &Name, Command *Out) {
  struct Named {
    const char *Name;
    Command Value;
  };
  static const Named kCommands[] = {{"info", Command::Info},
                                    {"ls", Command::Ls},
                                    {"tree", Command::Tree},
                                    {"stat", Command::Stat},
                                    {"cat", Command::Cat}};
  for (const Named &Entry : kCommands) {
    if (Name == Entry.Name) {
      *Out = Entry.Value;
      return true;
    }
  }
  return false;
}

constexpr uint64_t kMinBlockSize = 512;
constexpr uint64_t kMaxBlockSize = 65536;
// cat's buffer is one allocation of the host; a gigabyte is plenty.
constexpr uint64_t kMaxPieceSize = 1ull << 30;

}  // namespace

bool ParseArguments(int Argc, char **Argv, Arguments *Out, std::string *Error) {
  std::vector<std::string> Positional;
  bool OptionsEnded = false;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    if (OptionsEnded || Arg.size() < 2 || Arg.compare(0, 2, "--") != 0) {
      Positional.push_back(Arg);
      continue;
    }
    if (Arg == "--") {
      OptionsEnded = true;
    } else if (Arg == "--help") {
      Out->Help = true;
      return true;
    } else if (Arg == "--json") {
      Out->Json = true;
    } else if (Arg == "--stats") {
      Out->Stats = true;
    } else if (Arg == "--partition" || Arg == "--offset" || Arg == "--block-size" || Arg == "--piece-size") {
      uint64_t Value = 0;
      if (I + 1 >= Argc || !ParseNumber(Argv[I + 1], &Value)) {
        *Error = Arg + " needs a number";
        return false;
      }
      I++;
      if (Arg == "--partition") {
        if (Value == 0 || Value > UINT32_MAX) {
          *Error = "--partition counts from 1";
          return false;
        }
        Out->Partition = static_cast<uint32_t>(Value);
      } else if (Arg == "--offset") {
        Out->Offset = Value;
      } else if (Arg == "--piece-size") {
        if (Value == 0 || Value > kMaxPieceSize) {
          *Error = "--piece-size must be from 1 to 1073741824";
          return false;
        }
        Out->PieceSize = Value;
      } else {
        if (Value < kMinBlockSize || Value > kMaxBlockSize || (Value & (Value - 1)) != 0) {
          *Error = "--block-size must be a power of two from 512 to 65536";
          return false;
        }
        Out->BlockSize = static_cast<uint32_t>(Value);
      }
    } else {
      *Error = "unknown option " + Arg;
      return false;
    }
  }
  if (Out->Partition && Out->Offset) {
    *Error = "--partition and --offset exclude each other";
    return false;
  }
  if (Positional.size() < 2) {
    *Error = "an image and a command are needed";
    return false;
  }
  if (Positional.size() > 3) {
    *Error = "too many arguments";
    return false;
  }
  Out->Image = Positional[0];
  if (!ParseCommand(Positional[1], &Out->Action)) {
    *Error = "unknown command " + Positional[1];
    return false;
  }
  if (Positional.size() == 3) {
    Out->Path = Positional[2];
    Out->HasPath = true;
  }
  bool NeedsPath = Out->Action == Command::Stat || Out->Action == Command::Cat;
  if (NeedsPath && !Out->HasPath) {
    *Error = Positional[1] + " needs a PATH";
    return false;
  }
  if (Out->Action == Command::Info && Out->HasPath) {
    *Error = "info takes no PATH";
    return false;
  }
  return true;
}

}  // namespace korrin
