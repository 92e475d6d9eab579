// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// korrin-fault-sweep IMAGE OTHER_IMAGE [--stride K] [--edge N] [--jobs J]
//
// The walk of FaultWalk.h is first run clean on IMAGE (a removable disk of
// the simulated firmware) to count the allocations and device reads of
// connecting, walking and disconnecting. Then each allocation fails in
// turn, each device read fails with EFI_DEVICE_ERROR in turn, and the medium
// is swapped for OTHER_IMAGE just before each read in turn, every time on a
// fresh simulated firmware. Each injection checks that:
//  - every status the clean walk did not answer is the fault's own
//    (EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_MEDIA_CHANGED after a
//    swap), Close always succeeds, and one fault fails at most one call;
//  - whatever succeeded equals the clean walk's (after a swap: the old
//    medium's, or the new one's for a new OpenVolume);
//  - a fault-free walk after it, through a fresh OpenVolume, equals the
//    clean walk (after a swap: the other image's clean walk), and after a
//    swap the old root handle answers EFI_MEDIA_CHANGED;
//  - once disconnected, nothing is left allocated, the TPL is back at
//    TPL_APPLICATION and no firmware rule was broken.
// A crash or sanitizer report ends the worker; the injection it was on is
// printed. --stride K runs every K-th injection of each kind besides the
// first and last N (--edge); without them every injection runs. --jobs J
// spreads the injections over J child processes.

#include <sanitizer/common_interface_defs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FaultWalk.h"

namespace faultsweep {
namespace {

constexpr size_t kBytesPerSectorField = 0x0B;
constexpr size_t kShownMismatches = 5;

enum class Kind { Allocation, DeviceError, Swap };

const char *KindName(Kind K) {
  switch (K) {
  case Kind::Allocation:
    return "allocation failure";
  case Kind::DeviceError:
    return "device error";
  case Kind::Swap:
    return "medium swap";
  }
  return "?";
}

struct Injection {
  Kind What;
  UINT64 Nth;  // which allocation or device read, counted from 1 at Connect
};

struct Image {
  std::string Path;
  UINT32 BlockSize = 512;
  std::vector<UINT8> Bytes;  // loaded only for the medium swapped in
};

struct CleanRun {
  Trace Walk;
  UINT64 Reads = 0;
  UINT64 Allocations = 0;
};

// The injection a worker is on, for the report of a crash.
char gCurrent[512];

void ReportCrash() { std::fprintf(stderr, "korrin-fault-sweep: crashed during %s\n", gCurrent); }

class Failures {
public:
  explicit Failures(std::string Where) : Where_(std::move(Where)) {}
  void Add(const std::string &What) {
    if (Count_++ < kShownMismatches) {
      std::fprintf(stderr, "korrin-fault-sweep: %s: %s\n", Where_.c_str(), What.c_str());
    }
  }
  bool Any() const { return Count_ != 0; }

private:
  std::string Where_;
  size_t Count_ = 0;
};

std::string Shown(const std::string &Key, const Outcome &Got) {
  return Key + " = " + sim::StatusName(Got.Status);
}

UINT32 BlockSizeOf(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  unsigned char Field[2] = {0, 0};
  File.seekg(kBytesPerSectorField);
  File.read(reinterpret_cast<char *>(Field), sizeof(Field));
  UINT32 Size = Field[0] | (Field[1] << 8);
  return Size == 0 ? 512 : Size;
}

sim::Disk *AddDisk(sim::Firmware &Fw, const Image &Volume) {
  sim::DiskOptions Options;
  Options.BlockSize = Volume.BlockSize;
  Options.Removable = TRUE;  // the second OpenVolume of each walk checks the medium
  return Fw.AddFileDisk(Volume.Path, Options);
}

// What the driver must have given back once it let go of the disk.
void ExpectClean(sim::Firmware &Fw, Failures *Out) {
  if (!Fw.LiveBlocks().empty()) {
    Out->Add(std::to_string(Fw.LiveBlocks().size()) + " pool block(s) left after Stop");
  }
  if (Fw.CurrentTpl() != TPL_APPLICATION) {
    Out->Add("the TPL was left raised");
  }
  for (const std::string &Violation : Fw.Violations()) {
    Out->Add("firmware rule broken: " + Violation);
  }
  if (Fw.AgentHoldsAnything(Fw.DriverImage())) {
    Out->Add("the driver still holds a protocol after Stop");
  }
}

void ExpectSameWalk(const Trace &Got, const Trace &Expected, const char *What, Failures *Out) {
  for (const auto &[Key, Outcome] : Expected) {
    auto Found = Got.find(Key);
    if (Found == Got.end()) {
      Out->Add(std::string(What) + ": " + Key + " was not reached");
    } else if (!(Found->second == Outcome)) {
      Out->Add(std::string(What) + ": " + Shown(Key, Found->second) + ", clean " + sim::StatusName(Outcome.Status));
    }
  }
  for (const auto &[Key, Outcome] : Got) {
    if (Expected.count(Key) == 0) {
      Out->Add(std::string(What) + ": " + Shown(Key, Outcome) + " is not in the clean walk");
    }
  }
}

CleanRun RunClean(const Image &Volume, Failures *Out) {
  CleanRun Clean;
  sim::Firmware Fw;
  Fw.LoadDriver();
  sim::Disk *Disk = AddDisk(Fw, Volume);
  if (Disk == nullptr) {
    Out->Add("cannot open " + Volume.Path);
    return Clean;
  }
  UINT64 Allocations = Fw.AllocationCount();
  if (Fw.Connect(Disk->Handle()) != EFI_SUCCESS || FileSystemOn(Fw, Disk->Handle()) == nullptr) {
    Out->Add("the driver does not start on " + Volume.Path);
    return Clean;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = FileSystemOn(Fw, Disk->Handle());
  WalkVolume(Fs, &Clean.Walk);
  Clean.Reads = Disk->ReadLog().size();
  Clean.Allocations = Fw.AllocationCount() - Allocations;
  if (Clean.Walk.size() < 2 || Clean.Walk.count("openvolume") == 0 || Clean.Walk["openvolume"].Status != EFI_SUCCESS) {
    Out->Add("the clean walk does not get far");
  }
  // A second walk on the warm volume answers the same.
  Trace Again;
  WalkVolume(Fs, &Again);
  ExpectSameWalk(Again, Clean.Walk, "second clean walk", Out);
  if (Fw.Disconnect(Disk->Handle()) != EFI_SUCCESS) {
    Out->Add("Stop failed");
  }
  ExpectClean(Fw, Out);
  return Clean;
}

bool StartsWith(const std::string &Text, const char *Prefix) { return Text.rfind(Prefix, 0) == 0; }

// The walk with the fault in it. Before a swap reaches the volume every
// call answers as in the clean walk; after it the old medium's handles
// answer EFI_MEDIA_CHANGED, and only a new OpenVolume (the medium check of
// the second one) may show the new medium.
void CheckFaultedWalk(const Trace &Got, const Injection &Fault, const CleanRun &Clean, const CleanRun &Other,
                      Failures *Out) {
  EFI_STATUS Expected = Fault.What == Kind::Allocation  ? EFI_OUT_OF_RESOURCES
                        : Fault.What == Kind::DeviceError ? EFI_DEVICE_ERROR
                                                          : EFI_MEDIA_CHANGED;
  size_t Failed = 0;
  for (const auto &[Key, Outcome] : Got) {
    auto Old = Clean.Walk.find(Key);
    auto New = Other.Walk.find(Key);
    if (Old == Clean.Walk.end() && !StartsWith(Key, "connect")) {
      Out->Add("faulted walk: " + Shown(Key, Outcome) + " is not in the clean walk");
      continue;
    }
    if ((Old != Clean.Walk.end() && Old->second == Outcome) ||
        (Fault.What == Kind::Swap && StartsWith(Key, "reopen:") && New != Other.Walk.end() &&
         New->second == Outcome)) {
      continue;
    }
    if (Outcome.Status == EFI_SUCCESS) {
      Out->Add("faulted walk: " + Key + " succeeded with what the clean walk did not return");
      continue;
    }
    Failed++;
    // Start answers EFI_UNSUPPORTED for every failure, so a failed connect
    // shows only as a missing file system.
    if (Key == "connect") {
      continue;
    }
    if (StartsWith(Key, "close:") || StartsWith(Key, "reopen:close:")) {
      Out->Add("faulted walk: " + Shown(Key, Outcome) + ": Close cannot fail");
    } else if (Outcome.Status != Expected) {
      Out->Add("faulted walk: " + Shown(Key, Outcome) + ", the fault was " + sim::StatusName(Expected));
    }
  }
  if (Fault.What != Kind::Swap && Failed > 1) {
    Out->Add("faulted walk: one fault failed " + std::to_string(Failed) + " calls");
  }
}

void RunInjection(const Image &Volume, const Image &OtherVolume, const Injection &Fault, const CleanRun &Clean,
                  const CleanRun &Other, Failures *Out) {
  sim::Firmware Fw;
  Fw.LoadDriver();
  sim::Disk *Disk = AddDisk(Fw, Volume);
  switch (Fault.What) {
  case Kind::Allocation:
    Fw.FailAllocation(Fault.Nth);
    break;
  case Kind::DeviceError:
    Disk->FailRead(Fault.Nth, EFI_DEVICE_ERROR);
    break;
  case Kind::Swap:
    Disk->BeforeRead(Fault.Nth, [Disk, &OtherVolume] { Disk->SwapMedium(OtherVolume.Bytes); });
    break;
  }

  Trace Faulted;
  EFI_FILE_PROTOCOL *KeptRoot = nullptr;
  Fw.Connect(Disk->Handle());
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = FileSystemOn(Fw, Disk->Handle());
  if (Fs == nullptr) {
    Faulted["connect"] = Outcome{EFI_NOT_FOUND, 0};
  } else {
    WalkVolume(Fs, &Faulted, &KeptRoot);
  }
  Disk->ClearFaults();
  Fw.ClearAllocationFaults();

  if (KeptRoot != nullptr) {
    if (Fault.What == Kind::Swap) {
      UINTN Size = 0;
      EFI_STATUS Status = KeptRoot->GetInfo(KeptRoot, &EFI_FILE_INFO_ID, &Size, nullptr);
      if (Status != EFI_MEDIA_CHANGED) {
        Out->Add(std::string("the old root after a swap answers ") + sim::StatusName(Status));
      }
    }
    Faulted["close:/"] = Outcome{KeptRoot->Close(KeptRoot), 0};
  }
  CheckFaultedWalk(Faulted, Fault, Clean, Other, Out);

  // The volume recovers: a fresh OpenVolume walks as the clean walk did.
  if (Fs == nullptr) {
    if (Fw.Connect(Disk->Handle()) != EFI_SUCCESS || (Fs = FileSystemOn(Fw, Disk->Handle())) == nullptr) {
      Out->Add("the driver does not start after the fault");
    }
  }
  if (Fs != nullptr) {
    Trace Recovered;
    WalkVolume(Fs, &Recovered);
    ExpectSameWalk(Recovered, Fault.What == Kind::Swap ? Other.Walk : Clean.Walk, "walk after the fault", Out);
  }
  if (Fw.Disconnect(Disk->Handle()) != EFI_SUCCESS) {
    Out->Add("Stop failed");
  }
  ExpectClean(Fw, Out);
}

// Every index from 1 to Count, or the first and last Edge and every
// Stride-th between them.
std::vector<UINT64> Sample(UINT64 Count, UINT64 Stride, UINT64 Edge) {
  std::vector<UINT64> Chosen;
  for (UINT64 N = 1; N <= Count; N++) {
    if (Stride <= 1 || N <= Edge || N > Count - Edge || N % Stride == 0) {
      Chosen.push_back(N);
    }
  }
  return Chosen;
}

// Runs every Jobs-th injection from First on; returns whether all passed.
bool RunShare(const Image &Volume, const Image &OtherVolume, const std::vector<Injection> &All, size_t First,
              size_t Jobs, const CleanRun &Clean, const CleanRun &Other) {
  bool Passed = true;
  for (size_t I = First; I < All.size(); I += Jobs) {
    const Injection &Fault = All[I];
    std::snprintf(gCurrent, sizeof(gCurrent), "%s %llu of %s", KindName(Fault.What),
                  static_cast<unsigned long long>(Fault.Nth), Volume.Path.c_str());
    Failures Out(gCurrent);
    RunInjection(Volume, OtherVolume, Fault, Clean, Other, &Out);
    Passed = Passed && !Out.Any();
  }
  return Passed;
}

int Usage() {
  std::fprintf(stderr, "usage: korrin-fault-sweep IMAGE OTHER_IMAGE [--stride K] [--edge N] [--jobs J]\n");
  return 2;
}

}  // namespace
}  // namespace faultsweep

int main(int Argc, char **Argv) {
  using namespace faultsweep;
  std::vector<std::string> Paths;
  UINT64 Stride = 0;
  UINT64 Edge = 0;
  size_t Jobs = 1;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    if ((Arg == "--stride" || Arg == "--edge" || Arg == "--jobs") && I + 1 < Argc) {
      UINT64 Value = std::strtoull(Argv[++I], nullptr, 10);
      (Arg == "--stride" ? Stride : Arg == "--edge" ? Edge : Jobs) = Value;
    } else if (!Arg.empty() && Arg[0] != '-') {
      Paths.push_back(Arg);
    } else {
      return Usage();
    }
  }
  if (Paths.size() != 2 || Jobs == 0) {
    return Usage();
  }
  Image Volume{Paths[0], BlockSizeOf(Paths[0]), {}};
  Image OtherVolume{Paths[1], BlockSizeOf(Paths[1]), {}};
  {
    std::ifstream File(OtherVolume.Path, std::ios::binary | std::ios::ate);
    OtherVolume.Bytes.resize(static_cast<size_t>(File.tellg()));
    File.seekg(0);
    File.read(reinterpret_cast<char *>(OtherVolume.Bytes.data()), static_cast<std::streamsize>(OtherVolume.Bytes.size()));
  }
  __sanitizer_set_death_callback(ReportCrash);

  Failures Setup("clean walk of " + Volume.Path);
  CleanRun Clean = RunClean(Volume, &Setup);
  Failures OtherSetup("clean walk of " + OtherVolume.Path);
  CleanRun Other = RunClean(OtherVolume, &OtherSetup);
  if (Setup.Any() || OtherSetup.Any() || OtherVolume.Bytes.empty()) {
    return 1;
  }

  std::vector<Injection> All;
  size_t PerKind[3] = {0, 0, 0};
  for (Kind What : {Kind::Allocation, Kind::DeviceError, Kind::Swap}) {
    UINT64 Count = What == Kind::Allocation ? Clean.Allocations : Clean.Reads;
    for (UINT64 N : Sample(Count, Stride, Edge)) {
      All.push_back({What, N});
      PerKind[static_cast<int>(What)]++;
    }
  }

  bool Passed = true;
  if (Jobs == 1) {
    Passed = RunShare(Volume, OtherVolume, All, 0, 1, Clean, Other);
  } else {
    std::vector<pid_t> Workers;
    for (size_t Job = 0; Job < Jobs; Job++) {
      pid_t Pid = fork();
      if (Pid == 0) {
        std::_Exit(RunShare(Volume, OtherVolume, All, Job, Jobs, Clean, Other) ? 0 : 1);
      }
      if (Pid < 0) {
        std::perror("fork");
        return 1;
      }
      Workers.push_back(Pid);
    }
    for (pid_t Pid : Workers) {
      int Status = 0;
      waitpid(Pid, &Status, 0);
      Passed = Passed && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }
  }
  std::printf("fault sweep of %s (swapped for %s): %zu injections: %zu allocation failures of %llu, "
              "%zu device errors and %zu medium swaps of %llu reads: %s\n",
              Volume.Path.c_str(), OtherVolume.Path.c_str(), All.size(), PerKind[0],
              static_cast<unsigned long long>(Clean.Allocations), PerKind[1], PerKind[2],
              static_cast<unsigned long long>(Clean.Reads), Passed ? "all passed" : "FAILED");
  return Passed ? 0 : 1;
}
