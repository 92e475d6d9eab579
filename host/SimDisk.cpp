// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Simulated disks: a controller handle with EFI_DISK_IO_PROTOCOL and
// EFI_BLOCK_IO_PROTOCOL over memory or an image file (from a partition's byte
// offset), with computed pattern ranges, injected faults, medium changes and
// a log of every read. The disks are read-only: a write is a violation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "SimInternal.h"

namespace sim {

namespace {

// Serves the reads of both disk protocols through one path. The entry points recover the owning
// Disk::Impl, and its Read counts the request, runs a due action, checks it, copies the bytes and
// logs the outcome. ReadBlocks first turns its LBA into a byte offset, so both protocols share the
// counters, faults and log. AddMemoryDisk and AddFileDisk prepare the backing store, then AddDisk
// fills the records and installs them. Size and LastBlock are derived values, which UpdateSize
// recomputes when the medium or the patterns change.
constexpr UINT64 kBlockIoRevision = 0x00010000;

struct PatternRange {
  UINT64 Offset;
  UINT64 Length;
  PatternFn Fill;
};

struct FaultRange {
  UINT64 Offset;
  UINT64 Length;
  EFI_STATUS Status;
};

// The ranges are half-open: 0 to 512 and 512 to 1024 only touch, so they do not overlap. An empty
// range overlaps nothing.
bool Overlaps(UINT64 Offset, UINT64 Size, UINT64 RangeOffset, UINT64 RangeLength) {
  return Size != 0 && RangeLength != 0 && Offset < RangeOffset + RangeLength && RangeOffset < Offset + Size;
}

}  // namespace

// The protocol records come first in their wrappers, so an interface
// pointer handed to the driver leads back to the disk's state.
struct DiskIoInstance {
  EFI_DISK_IO_PROTOCOL Protocol;
  Disk::Impl *Owner;
};

struct BlockIoInstance {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  Disk::Impl *Owner;
};

// Both Owner fields and the block protocol's media pointer refer into this object, so it must stay
// at one address. It lives on the heap and only its unique_ptr is moved.
struct Disk::Impl {
  Firmware::Impl *Firmware = nullptr;
  EFI_HANDLE Handle = nullptr;
  DiskIoInstance DiskIo{};
  BlockIoInstance BlockIo{};
  EFI_BLOCK_IO_MEDIA Media{};

  std::vector<UINT8> Bytes;  // memory disks
  // A value of -1 marks a memory disk; Copy, SwapMedium and the destructor all decide by it.
  int File = -1;             // file disks
  UINT64 PartitionOffset = 0;
  UINT64 BackingSize = 0;  // bytes of Bytes, or of the partition in the file
  UINT64 Size = 0;         // BackingSize grown to cover the pattern ranges

  std::vector<PatternRange> Patterns;
  std::map<UINT64, EFI_STATUS> FailingReads;  // read number -> status
  std::map<UINT64, std::function<void()>> ReadActions;  // read number -> action
  std::vector<FaultRange> FaultRanges;
  // Numbers the requests for FailingReads and ReadActions, so it must not be reset while entries
  // are pending.
  UINT64 Reads = 0;
  UINT64 BytesRead = 0;
  bool LogReads = true;
  std::vector<ReadRecord> Log;

  ~Impl() {
    if (File >= 0) {
      close(File);
    }
  }

  // Must run after a change of BackingSize, Patterns or BlockSize. With 1000 backing bytes, a
  // 512-byte pattern at 4096 and 512-byte blocks, Size becomes 4608, which is 9 blocks, and
  // LastBlock 8.
  void UpdateSize() {
    Size = BackingSize;
    for (const auto &P : Patterns) {
      Size = std::max(Size, P.Offset + P.Length);
    }
    // A block size of 0 is kept as given, so tests can show a driver refusing it.
    UINT64 Blocks = Media.BlockSize == 0 ? 0 : Size / Media.BlockSize;
    // A disk without one whole block reports 0, since subtracting 1 from 0 would wrap.
    Media.LastBlock = Blocks == 0 ? 0 : Blocks - 1;
  }

  EFI_STATUS Read(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer);
  EFI_STATUS Check(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer);
  EFI_STATUS Copy(UINT64 Offset, UINTN Length, UINT8 *Out);
};

namespace {

EFI_STATUS EFIAPI SimReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  return reinterpret_cast<DiskIoInstance *>(This)->Owner->Read(MediaId, Offset, Size, Buffer);
}

EFI_STATUS EFIAPI SimWriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32, UINT64 Offset, UINTN Size, VOID *) {
  // The attempt is recorded for the test to find, and no byte of the disk changes.
  reinterpret_cast<DiskIoInstance *>(This)->Owner->Firmware->Violation(
      "WriteDisk at " + std::to_string(Offset) + " of " + std::to_string(Size) + " bytes");
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI SimBlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI SimReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  Disk::Impl *D = reinterpret_cast<BlockIoInstance *>(This)->Owner;
  // Must come before the modulo and the division below, which would divide by zero. Requests
  // refused in this function never reach Read, so they are not counted or logged and use up no
  // injected fault.
  if (D->Media.BlockSize == 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Size % D->Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Keeps the multiplication below from wrapping to a low offset that would pass the range check.
  if (Lba > std::numeric_limits<UINT64>::max() / D->Media.BlockSize) {
    return EFI_INVALID_PARAMETER;
  }
  return D->Read(MediaId, Lba * D->Media.BlockSize, Size, Buffer);
}

EFI_STATUS EFIAPI SimWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA Lba, UINTN Size, VOID *) {
  reinterpret_cast<BlockIoInstance *>(This)->Owner->Firmware->Violation(
      "WriteBlocks at LBA " + std::to_string(Lba) + " of " + std::to_string(Size) + " bytes");
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI SimFlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace

// The order of the checks is that of a real device: no medium, then a stale
// MediaId, then the range, then whatever fault the test injected.
EFI_STATUS Disk::Impl::Check(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer) {
  if (!Media.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  // Length is compared with the bytes left after Offset, because Offset + Length could wrap. With
  // a Size of 4096, offset 4000 allows up to 96 bytes and offset 4096 only an empty read.
  if (Offset > Size || Length > Size - Offset || (Buffer == nullptr && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Read has already counted this request, so Reads is its own number. A fault set for that number
  // goes before the fault ranges.
  auto Nth = FailingReads.find(Reads);
  if (Nth != FailingReads.end()) {
    // Copied first, because the erase destroys the entry that holds it.
    EFI_STATUS Status = Nth->second;
    FailingReads.erase(Nth);
    return Status;
  }
  // Where several ranges touch the read, the one set first gives the status. An empty read touches
  // none.
  for (const auto &Fault : FaultRanges) {
    if (Overlaps(Offset, Length, Fault.Offset, Fault.Length)) {
      return Fault.Status;
    }
  }
  return EFI_SUCCESS;
}

// Backing bytes first (zeros past them), then the pattern ranges in the
// order they were set, so a later range wins where two overlap.
EFI_STATUS Disk::Impl::Copy(UINT64 Offset, UINTN Length, UINT8 *Out) {
  // Splits the read into backed bytes and zeros: with 1000 backing bytes, 300 bytes from offset
  // 900 give 100 backed and 200 zero. Testing Offset first keeps the subtraction from wrapping.
  UINTN Backed = Offset < BackingSize ? static_cast<UINTN>(std::min<UINT64>(Length, BackingSize - Offset)) : 0;
  std::memset(Out + Backed, 0, Length - Backed);
  if (File >= 0) {
    UINTN Done = 0;
    // pread may return less than asked, so the loop continues from Done. A result of 0 means the
    // file ended early and must count as an error, or the loop would never finish.
    while (Done < Backed) {
      ssize_t Got = pread(File, Out + Done, Backed - Done, static_cast<off_t>(PartitionOffset + Offset + Done));
      if (Got <= 0) {
        // Clears the unread part, so old buffer contents cannot pass for disk data.
        std::memset(Out + Done, 0, Backed - Done);
        return EFI_DEVICE_ERROR;
      }
      Done += static_cast<UINTN>(Got);
    }
  } else if (Backed != 0) {
    std::memcpy(Out, Bytes.data() + Offset, Backed);
  }
  for (const auto &P : Patterns) {
    if (!Overlaps(Offset, Length, P.Offset, P.Length)) {
      continue;
    }
    // Clips the pattern to the read: for a read of 100 to 300 and a pattern of 200 to 1000, Fill
    // gets disk offset 200, Out + 100 and 100 bytes.
    UINT64 First = std::max(Offset, P.Offset);
    UINT64 End = std::min(Offset + Length, P.Offset + P.Length);
    P.Fill(First, Out + (First - Offset), static_cast<UINTN>(End - First));
  }
  return EFI_SUCCESS;
}

EFI_STATUS Disk::Impl::Read(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer) {
  // Counting comes first, so that 1 means the next read: with Reads at 7, FailRead(1) stores key
  // 8, which this step reaches.
  Reads++;
  auto Action = ReadActions.find(Reads);
  if (Action != ReadActions.end()) {
    // The action is moved out and erased before it runs, so it may itself call BeforeRead or
    // ClearFaults without destroying the function being executed.
    std::function<void()> Run = std::move(Action->second);
    ReadActions.erase(Action);
    Run();
  }
  // Checked after the action, so a medium swapped there already counts for this read and a
  // caller's old MediaId is refused.
  EFI_STATUS Status = Check(MediaId, Offset, Length, Buffer);
  // An empty read may come with a null Buffer, which must not reach the memory calls in Copy.
  if (!EFI_ERROR(Status) && Length != 0) {
    Status = Copy(Offset, Length, static_cast<UINT8 *>(Buffer));
  }
  if (!EFI_ERROR(Status)) {
    BytesRead += Length;
  }
  if (LogReads) {
    Log.push_back({MediaId, Offset, Length, Status});
  }
  return Status;
}

// ---- Disk ------------------------------------------------------------------

Disk::Disk(std::unique_ptr<Impl> State) : State_(std::move(State)) {}
Disk::~Disk() = default;

EFI_HANDLE Disk::Handle() const { return State_->Handle; }
EFI_DISK_IO_PROTOCOL *Disk::DiskIo() { return &State_->DiskIo.Protocol; }
EFI_BLOCK_IO_PROTOCOL *Disk::BlockIo() { return &State_->BlockIo.Protocol; }
EFI_BLOCK_IO_MEDIA *Disk::Media() { return &State_->Media; }
UINT64 Disk::Size() const { return State_->Size; }
// Callers may change bytes but not the length, since resizing the vector does not update
// BackingSize or Size.
std::vector<UINT8> &Disk::Bytes() { return State_->Bytes; }

void Disk::FailRead(UINT64 Nth, EFI_STATUS Status) {
  // An Nth of 0 is ignored, as it would name a read already made. A second request for the same
  // read replaces the first.
  if (Nth != 0) {
    State_->FailingReads[State_->Reads + Nth] = Status;
  }
}

void Disk::FailReadsAt(UINT64 Offset, UINT64 Length, EFI_STATUS Status) {
  State_->FaultRanges.push_back({Offset, Length, Status});
}

void Disk::BeforeRead(UINT64 Nth, std::function<void()> Action) {
  if (Nth != 0) {
    State_->ReadActions[State_->Reads + Nth] = std::move(Action);
  }
}

void Disk::ClearFaults() {
  State_->FailingReads.clear();
  State_->ReadActions.clear();
  State_->FaultRanges.clear();
}

void Disk::SwapMedium(std::vector<UINT8> Bytes) {
  Impl &D = *State_;
  // Closing the file and setting -1 makes Copy read from Bytes from now on. The old medium's
  // patterns go too, while injected faults, counters and the log stay.
  if (D.File >= 0) {
    close(D.File);
    D.File = -1;
    D.PartitionOffset = 0;
  }
  D.Bytes = std::move(Bytes);
  D.BackingSize = D.Bytes.size();
  D.Patterns.clear();
  D.Media.MediaId++;
  D.Media.MediaPresent = TRUE;
  D.UpdateSize();
}

void Disk::RemoveMedium() {
  State_->Media.MediaPresent = FALSE;
  State_->Media.MediaId++;
}

void Disk::SetPattern(UINT64 Offset, UINT64 Length, PatternFn Pattern) {
  State_->Patterns.push_back({Offset, Length, std::move(Pattern)});
  State_->UpdateSize();
}

const std::vector<ReadRecord> &Disk::ReadLog() const { return State_->Log; }
void Disk::ClearReadLog() { State_->Log.clear(); }
UINT64 Disk::ReadCount() const { return State_->Reads; }
UINT64 Disk::BytesRead() const { return State_->BytesRead; }

// ---- Firmware's disk services ------------------------------------------------

namespace {

Disk *AddDisk(Firmware::Impl &S, std::unique_ptr<Disk::Impl> D, const DiskOptions &Options) {
  D->Firmware = &S;
  D->DiskIo.Protocol = {EFI_DISK_IO_PROTOCOL_REVISION, SimReadDisk, SimWriteDisk};
  D->DiskIo.Owner = D.get();
  D->Media.MediaId = Options.MediaId;
  D->LogReads = Options.LogReads;
  D->Media.RemovableMedia = Options.Removable;
  D->Media.MediaPresent = TRUE;
  D->Media.ReadOnly = TRUE;
  D->Media.BlockSize = Options.BlockSize;
  D->Media.IoAlign = 0;
  D->Media.LogicalBlocksPerPhysicalBlock = 1;
  D->BlockIo.Protocol = {kBlockIoRevision, &D->Media, SimBlockReset, SimReadBlocks, SimWriteBlocks, SimFlushBlocks};
  D->BlockIo.Owner = D.get();
  // Needs BlockSize from the options and the BackingSize that the caller set.
  D->UpdateSize();

  // Taken before the move below, which leaves D empty.
  Disk::Impl *Raw = D.get();
  S.Disks.push_back(std::make_unique<Disk>(std::move(D)));
  // Both calls share the Handle field, which starts null, so the two protocols end up on the same
  // handle.
  InstallOne(&Raw->Handle, &EFI_DISK_IO_PROTOCOL_GUID, &Raw->DiskIo.Protocol);
  InstallOne(&Raw->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &Raw->BlockIo.Protocol);
  return S.Disks.back().get();
}

}  // namespace

Disk *Firmware::AddMemoryDisk(std::vector<UINT8> Bytes, DiskOptions Options) {
  auto D = std::make_unique<Disk::Impl>();
  D->Bytes = std::move(Bytes);
  D->BackingSize = D->Bytes.size();
  return AddDisk(*State_, std::move(D), Options);
}

Disk *Firmware::AddFileDisk(const std::string &Path, DiskOptions Options) {
  int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (File < 0) {
    return nullptr;
  }
  struct stat Info;
  // Refusing an offset past the end keeps the subtraction below from wrapping. An offset equal to
  // the file size gives an empty disk.
  if (fstat(File, &Info) != 0 || static_cast<UINT64>(Info.st_size) < Options.PartitionOffset) {
    close(File);
    return nullptr;
  }
  UINT64 Available = static_cast<UINT64>(Info.st_size) - Options.PartitionOffset;
  auto D = std::make_unique<Disk::Impl>();
  // From here the Impl owns the descriptor and closes it.
  D->File = File;
  D->PartitionOffset = Options.PartitionOffset;
  // A partition is cut to what the file holds: 1 MiB asked for at 256 KiB in a 1 MiB file gives
  // 768 KiB.
  D->BackingSize = Options.PartitionSize == 0 ? Available : std::min(Available, Options.PartitionSize);
  return AddDisk(*State_, std::move(D), Options);
}

// The disk object stays alive, detached and without a medium, until the
// firmware goes, so a stale interface pointer still answers EFI_NO_MEDIA.
EFI_STATUS Firmware::RemoveDisk(Disk *Target) {
  Impl &S = *State_;
  // Target is only compared by address, so a pointer that is not in the list is refused without
  // being followed.
  auto It = std::find_if(S.Disks.begin(), S.Disks.end(), [&](const auto &D) { return D.get() == Target; });
  if (It == S.Disks.end()) {
    return EFI_INVALID_PARAMETER;
  }
  Disk::Impl *D = Target->State_.get();
  EFI_STATUS Status = S.BootServices.UninstallMultipleProtocolInterfaces(
      D->Handle, &EFI_DISK_IO_PROTOCOL_GUID, &D->DiskIo.Protocol, &EFI_BLOCK_IO_PROTOCOL_GUID,
      &D->BlockIo.Protocol, nullptr);
  // On failure the disk stays in the list with its medium present.
  if (EFI_ERROR(Status)) {
    return EFI_ACCESS_DENIED;
  }
  D->Media.MediaPresent = FALSE;
  // Must precede the erase, which would otherwise destroy the disk.
  S.RemovedDisks.push_back(std::move(*It));
  S.Disks.erase(It);
  return EFI_SUCCESS;
}

}  // namespace sim
