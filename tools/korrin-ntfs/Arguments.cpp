// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef KORRIN_VERSION
// Turns argv into an Arguments record, or into one error message for the caller to show.
// ParseArguments walks the words once, storing options as it meets them and collecting the rest as
// positionals; only after the walk does it check the option pair that conflicts and interpret the
// image, the command and what follows. Numeric options go through ParseNumber for the syntax and
// then SetNumber for the range. A failure can leave the record partly filled, so it is meaningful
// only when true is returned.
#define KORRIN_VERSION "unknown"
#endif

namespace korrin {

// The pieces are joined as adjacent literals, so a build that defines KORRIN_VERSION must define
// it as a quoted string.
const char kVersion[] = "korrin-ntfs " KORRIN_VERSION "\n";

// Repeats facts held elsewhere, which must change together with it: the 1M default is PieceSize in
// Arguments, and the command names are those in ParseCommand.
const char kUsage[] =
    "usage: korrin-ntfs [OPTIONS] IMAGE COMMAND [PATH]\n"
    "       korrin-ntfs [OPTIONS] IMAGE extract [PATH] DEST\n"
    "\n"
    "Reads an NTFS volume in a disk image through the Korrin NTFS driver, running\n"
    "on a simulated firmware exactly as it runs on a real one.\n"
    "\n"
    "commands:\n"
    "  info              label, volume size, cluster and sector size, read-only flag,\n"
    "                    driver and controller names\n"
    "  ls [PATH]         the directory listing of PATH (default the root), one entry per line\n"
    "  tree [PATH]       every entry below PATH, depth first, in listing order, with its path\n"
    "  stat PATH         EFI_FILE_INFO of a handle opened on PATH\n"
    "  cat PATH          the file's bytes on standard output\n"
    "  extract [PATH] DEST\n"
    "                    copies the file or the tree PATH (default the root) into the\n"
    "                    directory DEST (made if missing): a directory's contents go into\n"
    "                    DEST, a file goes to DEST/NAME; times are set from EFI_FILE_INFO\n"
    "  partitions        the image's GPT or MBR partitions: number, type, offset, size and\n"
    "                    the file system each holds (NTFS where the driver can read it)\n"
    "\n"
    "options:\n"
    "  -a, --all         ls, tree and extract also show the root's metadata files ($MFT, ...)\n"
    "  --partition N     use partition N (1-based) of the image's GPT or MBR partition table\n"
    "  --offset BYTES    the volume starts BYTES into the image\n"
    "  --sector-size N   the disk's sector size in bytes (default 512, or what the GPT\n"
    "                    shows); --block-size is the same\n"
    "  --json            for info, ls, tree, stat and partitions: one JSON object per line\n"
    "  --piece-size BYTES  cat and extract read files in Reads of BYTES (default 1M)\n"
    "  --stats           at the end, on standard error, one line:\n"
    "                    \"stats pool_peak_bytes=N pool_bytes_in_use=N device_reads=N device_bytes=N\"\n"
    "                    (the firmware pool's most bytes live at once and at the end,\n"
    "                    the disk reads made and the bytes they returned)\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "Sizes take a K, M or G suffix (1024, 1024^2, 1024^3). PATH takes '/' or '\\' as\n"
    "separator and starts at the root. Without --partition or --offset, an image whose\n"
    "first sector is not an NTFS boot sector but holds a GPT or MBR partition table is\n"
    "read from its first NTFS partition.\n"
    "\n"
    "ls and tree print one line per entry: the attributes (d directory, r read-only,\n"
    "h hidden, s system, a archive), the size, the modification time and the name\n"
    "(tree: the path). Names are UTF-8; a unit of a name that is not valid UTF-16 (a\n"
    "lone surrogate) shows as U+FFFD, and in JSON as its \\udXXX escape. JSON records\n"
    "carry the EFI_FILE_INFO fields FileName, FileSize, PhysicalSize, Attribute,\n"
    "CreateTime, LastAccessTime and ModificationTime (times as\n"
    "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn), and in tree Path; info's keys are VolumeLabel,\n"
    "VolumeSize, BlockSize (EFI_FILE_SYSTEM_INFO's name for the cluster size),\n"
    "ClusterSize, SectorSize, ReadOnly, FreeSpace, DriverName and ControllerName.\n"
    "\n"
    "extract shows a progress line on standard error when it is a terminal, and a\n"
    "summary at the end. It writes nothing outside DEST and follows no symbolic link\n"
    "there; an entry it cannot copy is named on standard error and the rest is\n"
    "still copied.\n"
    "\n"
    "Errors read \"korrin-ntfs: SUBJECT: what went wrong (EFI_STATUS)\" on standard error.\n"
    "exit status: 0 success; 1 the driver refused a path or an entry (no such file or\n"
    "directory, a damaged part of the volume, an entry extract could not copy); 2 a usage\n"
    "error, or an image that cannot be read as an NTFS volume (missing or unreadable,\n"
    "no NTFS volume in it, cut short, or damaged where the driver mounts it).\n";

namespace {

// Shift is the power of two the letter stands for: K multiplies by 1 << 10 = 1024.
struct SizeSuffix {
  char Letter;
  unsigned Shift;
};
// Upper case only, as ParseNumber folds the letter before comparing.
const SizeSuffix kSuffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}};

// A decimal or 0x number, with an optional K, M or G suffix.
bool ParseNumber(const char *Text, uint64_t *Value) {
  // strtoull takes a sign and would return "-1" wrapped to the largest value, so a leading sign is
  // refused here.
  if (Text == nullptr || *Text == '\0' || *Text == '-' || *Text == '+') {
    return false;
  }
  char *End = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long Parsed = std::strtoull(Text, &End, 0);
  if (errno != 0 || End == Text) {
    return false;
  }
  unsigned Shift = 0;
  if (*End != '\0') {
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case: 'k' (0x6B) becomes 'K'
    // (0x4B).
    char Letter = static_cast<char>(*End & ~0x20);  // either case
    bool Known = false;
    for (const SizeSuffix &Suffix : kSuffixes) {
      if (Letter == Suffix.Letter) {
        Shift = Suffix.Shift;
        Known = true;
      }
    }
    // Refuses a product that would not fit in 64 bits, before shifting. For G the shift is 30, so
    // bits from 34 up must be clear: 16G passes, 17179869184G (2^34 G) does not. Testing Known
    // first also keeps Shift from being 0 here, where a shift by 64 would be undefined.
    if (!Known || End[1] != '\0' || (Parsed >> (64 - Shift)) != 0) {
      return false;
    }
  }
  *Value = static_cast<uint64_t>(Parsed) << Shift;
  return true;
}

// The match is exact and case-sensitive; Out is left alone when no name matches.
bool ParseCommand(const std::string &Name, Command *Out) {
  struct Named {
    const char *Name;
    Command Value;
  };
  static const Named kCommands[] = {{"info", Command::Info},       {"ls", Command::Ls},
                                    {"tree", Command::Tree},       {"stat", Command::Stat},
                                    {"cat", Command::Cat},         {"extract", Command::Extract},
                                    {"partitions", Command::Partitions}};
  for (const Named &Entry : kCommands) {
    if (Name == Entry.Name) {
      *Out = Entry.Value;
      return true;
    }
  }
  return false;
}

// Bounds of the sector size, both inclusive.
constexpr uint64_t kMinBlockSize = 512;
constexpr uint64_t kMaxBlockSize = 65536;
// cat's buffer is one allocation of the host; a gigabyte is plenty.
constexpr uint64_t kMaxPieceSize = 1ull << 30;

// Must agree with SetNumber, whose last branch takes whatever it does not name as a sector size:
// an option added only here would set BlockSize.
bool TakesNumber(const std::string &Arg) {
  return Arg == "--partition" || Arg == "--offset" || Arg == "--block-size" || Arg == "--sector-size" ||
         Arg == "--piece-size";
}

bool SetNumber(const std::string &Arg, uint64_t Value, Arguments *Out, std::string *Error) {
  if (Arg == "--partition") {
    // Checked before the cast, which would otherwise cut 4294967297 down to partition 1.
    if (Value == 0 || Value > UINT32_MAX) {
      *Error = "--partition counts from 1";
      return false;
    }
    Out->Partition = static_cast<uint32_t>(Value);
  } else if (Arg == "--offset") {
    Out->Offset = Value;
  } else if (Arg == "--piece-size") {
    // Zero must not get through: Cat divides by the piece size, and a Read of no bytes looks like
    // the end of the file.
    if (Value == 0 || Value > kMaxPieceSize) {
      *Error = "--piece-size must be from 1 to 1G";
      return false;
    }
    Out->PieceSize = Value;
  } else {
    // A power of two has one bit set, so Value & (Value - 1) is 0: 4096 & 4095 gives 0, while 3072
    // & 3071 gives 2048 and is refused.
    if (Value < kMinBlockSize || Value > kMaxBlockSize || (Value & (Value - 1)) != 0) {
      *Error = Arg + " must be a power of two from 512 to 64K";
      return false;
    }
    Out->BlockSize = static_cast<uint32_t>(Value);
  }
  return true;
}

// The positional arguments after IMAGE COMMAND.
bool TakePositional(const std::vector<std::string> &Positional, Arguments *Out, std::string *Error) {
  // Needs at least two positionals, which ParseArguments has checked; with fewer, the unsigned
  // subtraction below would wrap.
  const std::string &Name = Positional[1];
  size_t Rest = Positional.size() - 2;
  switch (Out->Action) {
    case Command::Info:
    case Command::Partitions:
      if (Rest != 0) {
        *Error = Name + " takes no PATH";
        return false;
      }
      return true;
    case Command::Extract:
      if (Rest == 0) {
        *Error = "extract needs a DEST directory";
        return false;
      }
      if (Rest > 2) {
        *Error = "too many arguments";
        return false;
      }
      // DEST is the last word, so a lone argument is DEST and Path stays empty for the root; with
      // two, the first is PATH.
      Out->Destination = Positional.back();
      if (Rest == 2) {
        Out->Path = Positional[2];
        Out->HasPath = true;
      }
      return true;
    case Command::Stat:
    case Command::Cat:
      if (Rest == 0) {
        *Error = Name + " needs a PATH";
        return false;
      }
      // Stat and cat have their required PATH by now and share the limit of one with ls and tree
      // below.
      break;
    case Command::Ls:
    case Command::Tree:
      break;
  }
  if (Rest > 1) {
    *Error = "too many arguments";
    return false;
  }
  if (Rest == 1) {
    Out->Path = Positional[2];
    Out->HasPath = true;
  }
  return true;
}

}  // namespace

// Options may stand before, between or after the positionals, and a repeated one overwrites the
// earlier value. Words are handled left to right, so an error before --help is still reported as
// an error.
bool ParseArguments(int Argc, char **Argv, Arguments *Out, std::string *Error) {
  std::vector<std::string> Positional;
  bool OptionsEnded = false;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    // A lone "-" is a positional, and so is everything after "--", which lets a PATH begin with a
    // dash.
    if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
      Positional.push_back(Arg);
      continue;
    }
    if (Arg == "--") {
      OptionsEnded = true;
    } else if (Arg == "--help" || Arg == "-h") {
      Out->Help = true;
      // Returns before the positionals are checked, so Image and Action are not filled in; the
      // caller must look at Help and Version first.
      return true;
    } else if (Arg == "--version") {
      Out->Version = true;
      return true;
    } else if (Arg == "--json") {
      Out->Json = true;
    } else if (Arg == "--stats") {
      Out->Stats = true;
    } else if (Arg == "--all" || Arg == "-a") {
      Out->All = true;
    } else if (TakesNumber(Arg)) {
      uint64_t Value = 0;
      if (I + 1 >= Argc || !ParseNumber(Argv[I + 1], &Value)) {
        *Error = Arg + " needs a number (a K, M or G suffix may follow)";
        return false;
      }
      // Steps over the value, so that it is not taken as a positional on the next round.
      I++;
      if (!SetNumber(Arg, Value, Out, Error)) {
        return false;
      }
    } else {
      *Error = "unknown option " + Arg;
      return false;
    }
  }
  // Tests whether each was given, not its value: --offset 0 conflicts with --partition too.
  if (Out->Partition && Out->Offset) {
    *Error = "--partition and --offset exclude each other";
    return false;
  }
  if (Positional.size() < 2) {
    *Error = "an image and a command are needed";
    return false;
  }
  Out->Image = Positional[0];
  if (!ParseCommand(Positional[1], &Out->Action)) {
    *Error = "unknown command " + Positional[1];
    return false;
  }
  return TakePositional(Positional, Out, Error);
}

}  // namespace korrin
