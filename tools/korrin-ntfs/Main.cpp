// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// korrin-ntfs: browse an NTFS disk image through the driver itself, running
// on the simulated firmware.

#include <cstdio>

#include "Arguments.h"
#include "Commands.h"
#include "Session.h"

int main(int Argc, char **Argv) {
  korrin::Arguments Args;
  std::string Error;
  if (!korrin::ParseArguments(Argc, Argv, &Args, &Error)) {
    std::fprintf(stderr, "korrin-ntfs: %s\nTry 'korrin-ntfs --help'.\n", Error.c_str());
    return korrin::kExitUsage;
  }
  if (Args.Help) {
    std::fputs(korrin::kUsage, stdout);
    return korrin::kExitSuccess;
  }
  korrin::Session Volume;
  int Exit = Volume.Start(Args);
  if (Exit == korrin::kExitSuccess) {
    Exit = korrin::RunCommand(Volume, Args);
  }
  std::fflush(stdout);
  if (Args.Stats) {
    std::fprintf(stderr, "%s\n", Volume.StatsLine().c_str());
  }
  return Exit;
}
