// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// korrin-ntfs: browse an NTFS disk image through the driver itself, running
// on the simulated firmware.

#include <unistd.h>

#include <cstdio>

#include "Arguments.h"
#include "Commands.h"
#include "Session.h"

namespace {

// A listing of a large directory writes a line per entry: into a pipe or a
// file they go out in large writes. A terminal keeps its line buffering.
constexpr size_t kOutputBufferBytes = 1 << 18;

}  // namespace

int main(int Argc, char **Argv) {
  if (isatty(STDOUT_FILENO) == 0) {
    std::setvbuf(stdout, nullptr, _IOFBF, kOutputBufferBytes);
  }
  korrin::Arguments Args;
  std::string Error;
  if (!korrin::ParseArguments(Argc, Argv, &Args, &Error)) {
    std::fprintf(stderr, "korrin-ntfs: %s\nTry 'korrin-ntfs --help'.\n", Error.c_str());
    return korrin::kExitUsage;
  }
  if (Args.Help || Args.Version) {
    std::fputs(Args.Help ? korrin::kUsage : korrin::kVersion, stdout);
    return korrin::kExitSuccess;
  }
  korrin::Session Volume;
  // partitions reads the table itself: the image need hold no NTFS volume.
  int Exit = Args.Action == korrin::Command::Partitions ? korrin::kExitSuccess : Volume.Start(Args);
  if (Exit == korrin::kExitSuccess) {
    Exit = korrin::RunCommand(Volume, Args);
  }
  std::fflush(stdout);
  if (Args.Stats) {
    std::fprintf(stderr, "%s\n", Volume.StatsLine().c_str());
  }
  return Exit;
}
