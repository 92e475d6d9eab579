// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "VolumeWalk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SimFirmware.h"

namespace korrinfuzz {

namespace {

// Bounds of one walk. A listing of a damaged index can be long, so entries
// per directory and handles per input are capped. Depth is not: the walk
// goes into every listed directory, and no listed name may lead back to a
// directory above it, so no path from the root holds a record twice and
// the walk ends within the volume's record count. Directories have a budget
// of their own, larger than the record count of most inputs, so a walk led
// round in circles goes deep enough to be caught.
constexpr int kMaxEntriesPerDirectory = 48;
constexpr int kMaxOpens = 96;
constexpr int kMaxDirectoryOpens = 256;
constexpr int kMaxReopenedPaths = 8;
constexpr UINTN kMaxInfoBytes = 64 * 1024;
// An odd piece size, so reads start and end inside clusters and sectors.
constexpr UINTN kReadPiece = 3000;
constexpr UINTN kComparedBytes = 16 * 1024;
constexpr UINTN kComparedPiece = 1000;
constexpr UINTN kDiskAlignment = 4096;
constexpr UINT32 kDefaultBlockSize = 512;
constexpr UINT32 kLargestBlockSize = 4096;
constexpr size_t kBytesPerSectorField = 0x0B;
constexpr size_t kTotalSectorsField = 0x28;
constexpr UINT64 kMaximumPaddedBytes = 4 * 1024 * 1024;
constexpr UINT64 kEndOfFilePosition = ~0ull;
constexpr CHAR8 kLanguage[] = "en-US";

// KORRIN_FUZZ_TRACE=1 prints every OpenVolume and Open of a replayed
// input, to see how far a walk got.
bool Tracing() {
  static const bool On = std::getenv("KORRIN_FUZZ_TRACE") != nullptr;
  return On;
}

void Require(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "korrin fuzz: %s\n", What);
    std::abort();
  }
}

// The disk gets the block size the boot sector names when that is one a
// device could have, so volumes with 4096-byte sectors start.
UINT32 BlockSizeFor(const std::vector<UINT8> &Disk) {
  UINT32 Named = Disk[kBytesPerSectorField] | (UINT32(Disk[kBytesPerSectorField + 1]) << 8);
  for (UINT32 Size = kDefaultBlockSize; Size <= kLargestBlockSize; Size *= 2) {
    if (Named == Size) {
      return Size;
    }
  }
  return kDefaultBlockSize;
}

// The bytes a volume claims: its sector count (boot sector 0x28) times the
// sector size, plus the backup boot sector after the last one.
UINT64 ClaimedBytes(const uint8_t *Data, size_t Size) {
  if (Size < kTotalSectorsField + sizeof(UINT64)) {
    return 0;
  }
  UINT64 Sectors = 0;
  std::memcpy(&Sectors, Data + kTotalSectorsField, sizeof(Sectors));
  UINT64 SectorSize = Data[kBytesPerSectorField] | (UINT64(Data[kBytesPerSectorField + 1]) << 8);
  if (SectorSize == 0 || Sectors >= kMaximumPaddedBytes / SectorSize) {
    return kMaximumPaddedBytes;
  }
  return (Sectors + 1) * SectorSize;
}

// The input padded with zeros to the size its boot sector claims (within
// bounds), so seeds can leave out the zeros at the end of a volume.
std::vector<UINT8> DiskFrom(const uint8_t *Data, size_t Size) {
  UINT64 Length = std::max<UINT64>({Size, kMinimumDiskBytes, ClaimedBytes(Data, Size)});
  Length = (Length + kDiskAlignment - 1) / kDiskAlignment * kDiskAlignment;
  std::vector<UINT8> Disk(Length, 0);
  if (Size != 0) {
    std::memcpy(Disk.data(), Data, Size);
  }
  return Disk;
}

// Bytes 0x1F0 to 0x1FD of sector 0 lie in the boot code, which the driver
// never looks at. An input whose bytes there start with "KF" also asks for
// a fault once the driver has started on the disk:
//   0x1F2  bits 0-6, what happens: 1 a read fails with EFI_DEVICE_ERROR,
//          2 with EFI_MEDIA_CHANGED, 3 with EFI_NO_MEDIA; 4 an allocation
//          fails; 5 after the walk the medium is swapped for a copy whose
//          sectors per cluster are byte 0x1F6, and walked again; any other
//          value, nothing. Bit 7 makes the medium removable, so OpenVolume
//          probes it first.
//   0x1F4  which read or allocation fails, counted from 1 (16 bits)
struct FaultPlan {
  UINT8 Kind = 0;
  UINT16 Nth = 0;
  bool Removable = false;
};

constexpr size_t kFaultMagicField = 0x1F0;
constexpr size_t kFaultKindField = 0x1F2;
constexpr size_t kFaultCountField = 0x1F4;
constexpr UINT8 kFaultMagic[] = {'K', 'F'};
constexpr UINT8 kFaultKindMask = 0x7F;
constexpr UINT8 kFaultRemovable = 0x80;
constexpr UINT8 kFaultDeviceError = 1;
constexpr UINT8 kFaultMediaChanged = 2;
constexpr UINT8 kFaultNoMedia = 3;
constexpr UINT8 kFaultAllocation = 4;
constexpr UINT8 kFaultSwapMedium = 5;
constexpr size_t kSwapClusterField = 0x1F6;
constexpr size_t kSectorsPerClusterField = 0x0D;

FaultPlan FaultPlanOf(const std::vector<UINT8> &Disk) {
  FaultPlan Plan;
  if (std::memcmp(Disk.data() + kFaultMagicField, kFaultMagic, sizeof(kFaultMagic)) != 0) {
    return Plan;
  }
  Plan.Kind = Disk[kFaultKindField] & kFaultKindMask;
  Plan.Removable = (Disk[kFaultKindField] & kFaultRemovable) != 0;
  Plan.Nth = static_cast<UINT16>(Disk[kFaultCountField] | (Disk[kFaultCountField + 1] << 8));
  return Plan;
}

void ArmFault(sim::Firmware &Fw, sim::Disk *Disk, const FaultPlan &Plan) {
  if (Plan.Nth == 0) {
    return;
  }
  switch (Plan.Kind) {
  case kFaultDeviceError:
    Disk->FailRead(Plan.Nth, EFI_DEVICE_ERROR);
    break;
  case kFaultMediaChanged:
    Disk->FailRead(Plan.Nth, EFI_MEDIA_CHANGED);
    break;
  case kFaultNoMedia:
    Disk->FailRead(Plan.Nth, EFI_NO_MEDIA);
    break;
  case kFaultAllocation:
    Fw.FailAllocation(Plan.Nth);
    break;
  default:
    break;
  }
}

// A buffer one byte short of Needed, exactly that long: nothing may be
// written past it, and a success (a failed read can change what a record
// needs) must fit it.
template <typename Call> void RequireTooSmall(UINTN Needed, Call Query) {
  std::vector<UINT8> Short(Needed - 1);
  UINTN Size = Short.size();
  if (Query(&Size, Short.data()) == EFI_SUCCESS) {
    Require(Size <= Short.size(), "a buffer one byte short was filled past its end");
  }
}

// Asks for an information record's size, then fills a buffer of exactly
// that size, so a write past what the driver announced lands outside it.
// Returns the record, or nothing when the query fails.
std::vector<UINT8> QueryInfo(EFI_FILE_PROTOCOL *File, const EFI_GUID &Type) {
  UINT8 Probe = 0;
  UINTN Needed = 0;
  EFI_STATUS Status = File->GetInfo(File, &Type, &Needed, &Probe);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return {};
  }
  Require(Needed > 0 && Needed <= kMaxInfoBytes, "GetInfo asked for an unreasonable buffer");
  RequireTooSmall(Needed, [&](UINTN *Size, VOID *Short) { return File->GetInfo(File, &Type, Size, Short); });
  std::vector<UINT8> Buffer(Needed);
  UINTN Got = Needed;
  Status = File->GetInfo(File, &Type, &Got, Buffer.data());
  if (EFI_ERROR(Status)) {
    return {};
  }
  Require(Got <= Needed, "GetInfo reported more bytes than the buffer holds");
  Buffer.resize(Got);
  return Buffer;
}

// Queries all three records; returns the handle's EFI_FILE_INFO (empty
// when that query fails).
std::vector<UINT8> QueryAllInfo(EFI_FILE_PROTOCOL *File) {
  std::vector<UINT8> Info = QueryInfo(File, EFI_FILE_INFO_ID);
  QueryInfo(File, EFI_FILE_SYSTEM_INFO_ID);
  QueryInfo(File, EFI_FILE_SYSTEM_VOLUME_LABEL_ID);
  return Info;
}

struct Entry {
  std::u16string Name;
  UINT64 FileSize = 0;
  bool Directory = false;
};

// Reads the next EFI_FILE_INFO of a directory handle: size first, then into
// an exact buffer. False at the end of the listing or on an error.
bool NextEntry(EFI_FILE_PROTOCOL *Directory, Entry *Out) {
  UINT8 Probe = 0;
  UINTN Needed = 0;
  EFI_STATUS Status = Directory->Read(Directory, &Needed, &Probe);
  if (Status == EFI_SUCCESS) {
    Require(Needed == 0, "an empty directory read claimed bytes");
    return false;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return false;
  }
  Require(Needed > SIZE_OF_EFI_FILE_INFO && Needed <= kMaxInfoBytes, "a directory read asked for an odd size");
  RequireTooSmall(Needed, [&](UINTN *Size, VOID *Short) { return Directory->Read(Directory, Size, Short); });
  std::vector<UINT8> Buffer(Needed);
  UINTN Got = Needed;
  Status = Directory->Read(Directory, &Got, Buffer.data());
  if (EFI_ERROR(Status)) {
    return false;
  }
  Require(Got > SIZE_OF_EFI_FILE_INFO && Got <= Needed, "a directory read returned an odd size");

  EFI_FILE_INFO Fixed;
  std::memcpy(&Fixed, Buffer.data(), SIZE_OF_EFI_FILE_INFO);
  Require(Fixed.Size == Got, "an EFI_FILE_INFO's Size is not the size returned");
  Out->FileSize = Fixed.FileSize;
  Out->Directory = (Fixed.Attribute & EFI_FILE_DIRECTORY) != 0;
  Out->Name.clear();
  for (UINTN At = SIZE_OF_EFI_FILE_INFO;; At += sizeof(CHAR16)) {
    Require(At + sizeof(CHAR16) <= Got, "a file name runs past its EFI_FILE_INFO");
    CHAR16 Unit;
    std::memcpy(&Unit, Buffer.data() + At, sizeof(Unit));
    if (Unit == 0) {
      break;
    }
    Out->Name.push_back(Unit);
  }
  return true;
}

// A successful read moves a file's position by the bytes it reports.
void ReadPiece(EFI_FILE_PROTOCOL *File, UINTN Length) {
  std::vector<UINT8> Buffer(Length);
  UINT64 Before = 0;
  bool IsFile = File->GetPosition(File, &Before) == EFI_SUCCESS;
  UINTN Got = Length;
  EFI_STATUS Status = File->Read(File, &Got, Buffer.data());
  if (EFI_ERROR(Status)) {
    return;
  }
  Require(Got <= Length, "Read returned more bytes than asked for");
  UINT64 After = 0;
  if (IsFile && File->GetPosition(File, &After) == EFI_SUCCESS) {
    Require(After - Before == Got, "a read moved the position by other than the bytes it returned");
  }
}

// Reads up to Length bytes from Position; empty when the seek or the read fails.
std::vector<UINT8> ReadAt(EFI_FILE_PROTOCOL *File, UINT64 Position, UINTN Length) {
  std::vector<UINT8> Buffer(Length);
  UINTN Got = Length;
  if (File->SetPosition(File, Position) != EFI_SUCCESS || EFI_ERROR(File->Read(File, &Got, Buffer.data()))) {
    return {};
  }
  Buffer.resize(Got);
  return Buffer;
}

// The first bytes of a file read in one piece, in small pieces and from
// inside must agree: the run walk and the cluster cursor are taken
// different ways through the runs each time.
void CompareReads(EFI_FILE_PROTOCOL *File) {
  std::vector<UINT8> Whole = ReadAt(File, 0, kComparedBytes);
  if (Whole.empty()) {
    return;
  }
  std::vector<UINT8> Info = QueryInfo(File, EFI_FILE_INFO_ID);
  if (Info.size() >= SIZE_OF_EFI_FILE_INFO) {
    EFI_FILE_INFO Fixed;
    std::memcpy(&Fixed, Info.data(), SIZE_OF_EFI_FILE_INFO);
    Require(Whole.size() <= Fixed.FileSize, "a read from the start returned more bytes than the file has");
  }
  std::vector<UINT8> Pieces;
  if (File->SetPosition(File, 0) != EFI_SUCCESS) {
    return;
  }
  while (Pieces.size() < Whole.size()) {
    std::vector<UINT8> Buffer(kComparedPiece);
    UINTN Got = Buffer.size();
    if (EFI_ERROR(File->Read(File, &Got, Buffer.data())) || Got == 0) {
      break;
    }
    Pieces.insert(Pieces.end(), Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Got));
  }
  size_t Common = std::min(Pieces.size(), Whole.size());
  Require(std::equal(Pieces.begin(), Pieces.begin() + static_cast<std::ptrdiff_t>(Common), Whole.begin()),
          "a file read in pieces differs from the same bytes read at once");

  size_t Inside = Whole.size() / 3;
  std::vector<UINT8> Middle = ReadAt(File, Inside, kReadPiece);
  size_t Overlap = std::min(Middle.size(), Whole.size() - Inside);
  Require(std::equal(Middle.begin(), Middle.begin() + static_cast<std::ptrdiff_t>(Overlap),
                     Whole.begin() + static_cast<std::ptrdiff_t>(Inside)),
          "a read after a seek differs from the same bytes read from the start");
}

void ExerciseFile(EFI_FILE_PROTOCOL *File, UINT64 FileSize) {
  ReadPiece(File, 1);
  ReadPiece(File, kReadPiece);
  const UINT64 Positions[] = {FileSize / 2, FileSize - 1, FileSize, FileSize + kReadPiece, kEndOfFilePosition, 0};
  for (UINT64 Position : Positions) {
    if (File->SetPosition(File, Position) != EFI_SUCCESS) {
      continue;
    }
    UINT64 Now = 0;
    File->GetPosition(File, &Now);
    ReadPiece(File, kReadPiece);
  }
  CompareReads(File);
}

// A listed name is joined to its directory's path and opened: it must stand
// for one component that leads somewhere new. (A NUL unit would end the
// name before the walk sees it.)
bool LeadsSomewhereNew(const std::u16string &Name) {
  return !Name.empty() && Name != u"." && Name != u".." && Name.find_first_of(u"\\/") == std::u16string::npos;
}

// The MFT records the mounted volume can reach: the size of its $MFT stream in
// records. No path from the root can hold more directories than this.
UINT64 ReachableRecords(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs) {
  const NTFS_VOLUME *Volume = reinterpret_cast<const NTFS_VOLUME *>(Fs);
  UINT64 RecordSize = Volume->RecordSize;
  if (!Volume->Mft.Open || RecordSize == 0) {
    return ~0ull;  // no bound known
  }
  return Volume->Mft.Size / RecordSize;
}

class Walker {
public:
  explicit Walker(UINT64 Records) : Records_(Records) {}

  void WalkDirectory(EFI_FILE_PROTOCOL *Directory, const std::u16string &Path, UINT64 Depth) {
    // The root and each directory below it on this path are distinct records.
    Require(Depth < Records_, "a recursive listing went deeper than the volume has records");
    std::vector<Entry> Entries;
    Entry Next;
    // Below the root the listing opens with "." and "..", and only there.
    const char16_t *Dots[] = {u".", u".."};
    for (UINT64 Index = 0; Entries.size() < kMaxEntriesPerDirectory && NextEntry(Directory, &Next); Index++) {
      if (Depth > 0 && Index < 2) {
        Require(Next.Name == Dots[Index], "a directory below the root does not list \".\" and \"..\" first");
        continue;
      }
      Require(LeadsSomewhereNew(Next.Name), "a listed name is empty, \".\" or \"..\", or holds a separator");
      Entries.push_back(Next);
    }
    // A listing restarts at position 0; any other position is refused.
    Directory->SetPosition(Directory, 1);
    if (Directory->SetPosition(Directory, 0) == EFI_SUCCESS) {
      NextEntry(Directory, &Next);
    }
    OpenAndClose(Directory, u"..");

    EFI_FILE_PROTOCOL *Previous = nullptr;
    for (const Entry &Child : Entries) {
      std::u16string ChildPath = Path + u"\\" + Child.Name;
      EFI_FILE_PROTOCOL *Handle = Open(Directory, Child.Name, Child.Directory ? &DirectoryOpensLeft_ : &OpensLeft_);
      if (Handle == nullptr) {
        continue;
      }
      Paths_.push_back(ChildPath);
      // A damaged listing can claim a directory is a file or the other way
      // round: what was opened is what its handle says it is.
      bool Directory = Child.Directory;
      std::vector<UINT8> Info = QueryAllInfo(Handle);
      if (Info.size() >= SIZE_OF_EFI_FILE_INFO) {
        EFI_FILE_INFO Fixed;
        std::memcpy(&Fixed, Info.data(), SIZE_OF_EFI_FILE_INFO);
        Directory = (Fixed.Attribute & EFI_FILE_DIRECTORY) != 0;
      }
      if (Directory) {
        WalkDirectory(Handle, ChildPath, Depth + 1);
        Handle->Close(Handle);
      } else {
        ExerciseFile(Handle, Child.FileSize);
        // Each file stays open until the next one has been read, so two
        // handles share the record buffer and the cache, and a close trims
        // while another handle is open.
        if (Previous != nullptr) {
          ReadPiece(Previous, kReadPiece);
          CloseFile(Previous);
        }
        Previous = Handle;
      }
    }
    if (Previous != nullptr) {
      CloseFile(Previous);
    }
  }

  // The paths reached, the deepest first (they resolve the most
  // components), at most kMaxReopenedPaths of them.
  std::vector<std::u16string> DeepestPaths() const {
    std::vector<std::u16string> Paths = Paths_;
    std::stable_sort(Paths.begin(), Paths.end(), [](const std::u16string &A, const std::u16string &B) {
      return std::count(A.begin(), A.end(), u'\\') > std::count(B.begin(), B.end(), u'\\');
    });
    if (Paths.size() > kMaxReopenedPaths) {
      Paths.resize(kMaxReopenedPaths);
    }
    return Paths;
  }

private:
  // Delete is refused on a read-only volume but closes the handle all the
  // same; every other file is closed that way.
  void CloseFile(EFI_FILE_PROTOCOL *File) {
    if (Closed_++ % 2 != 0) {
      File->Delete(File);
    } else {
      File->Close(File);
    }
  }

  // Opens Name from From, spending one open of Budget.
  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *From, const std::u16string &Name, int *Budget) {
    if (*Budget <= 0) {
      return nullptr;
    }
    (*Budget)--;
    std::vector<CHAR16> Text(Name.begin(), Name.end());
    Text.push_back(0);
    EFI_FILE_PROTOCOL *Handle = nullptr;
    EFI_STATUS Status = From->Open(From, &Handle, Text.data(), EFI_FILE_MODE_READ, 0);
    if (Tracing()) {
      std::fprintf(stderr, "open %s: %s\n", sim::ToUtf8(Name).c_str(), sim::StatusName(Status));
    }
    if (EFI_ERROR(Status)) {
      return nullptr;
    }
    Require(Handle != nullptr, "Open succeeded without a handle");
    return Handle;
  }

  void OpenAndClose(EFI_FILE_PROTOCOL *From, const std::u16string &Name) {
    EFI_FILE_PROTOCOL *Handle = Open(From, Name, &OpensLeft_);
    if (Handle != nullptr) {
      QueryInfo(Handle, EFI_FILE_INFO_ID);
      Handle->Close(Handle);
    }
  }

  UINT64 Records_;
  int OpensLeft_ = kMaxOpens;
  int DirectoryOpensLeft_ = kMaxDirectoryOpens;
  unsigned Closed_ = 0;
  std::vector<std::u16string> Paths_;
};

// The controller name is built from the volume at OpenVolume; walking it
// to its end shows it is terminated inside its block.
void QueryControllerName(sim::Firmware &Fw, EFI_HANDLE Controller) {
  auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      Fw.FindProtocol(Fw.DriverImage(), EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  CHAR16 *Name = nullptr;
  if (Names == nullptr || Names->GetControllerName(Names, Controller, nullptr, kLanguage, &Name) != EFI_SUCCESS) {
    return;
  }
  Require(Name != nullptr, "GetControllerName succeeded without a name");
  Require(!sim::ToUtf8(Name).empty(), "the controller name is empty");
}

// Once the driver has let go of the disk and every handle is closed, it
// keeps nothing: a stopped volume's pool pages go with its last handle.
void RequireNothingLeft(const sim::Firmware &Fw) { Require(Fw.LiveBlocks().empty(), "a pool block leaked"); }

// Opens each path from Root and reads from it.
void OpenPaths(EFI_FILE_PROTOCOL *Root, const std::vector<std::u16string> &Paths) {
  for (const std::u16string &Path : Paths) {
    std::vector<CHAR16> Text(Path.begin(), Path.end());
    Text.push_back(0);
    EFI_FILE_PROTOCOL *Handle = nullptr;
    if (Root->Open(Root, &Handle, Text.data(), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
      QueryInfo(Handle, EFI_FILE_INFO_ID);
      ReadPiece(Handle, kReadPiece);
      Handle->Close(Handle);
    }
  }
}

// Opens the volume and walks it; returns the root handle, still open, or
// nullptr when OpenVolume fails. Paths receives the deepest paths reached.
EFI_FILE_PROTOCOL *OpenAndWalk(sim::Firmware &Fw, sim::Disk *Disk, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs,
                               std::vector<std::u16string> *Paths) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
  if (Tracing()) {
    std::fprintf(stderr, "OpenVolume: %s\n", sim::StatusName(Status));
  }
  if (Status != EFI_SUCCESS) {
    return nullptr;
  }
  Require(Root != nullptr, "OpenVolume succeeded without a handle");
  QueryAllInfo(Root);
  QueryControllerName(Fw, Disk->Handle());
  Walker Walk(ReachableRecords(Fs));
  Walk.WalkDirectory(Root, u"", 0);
  *Paths = Walk.DeepestPaths();
  // Whole paths from the root, over nodes the walk has already made.
  OpenPaths(Root, *Paths);
  // A second OpenVolume reuses the mounted root.
  EFI_FILE_PROTOCOL *Again = nullptr;
  if (Fs->OpenVolume(Fs, &Again) == EFI_SUCCESS) {
    Again->Close(Again);
  }
  return Root;
}

// Starts the driver on the disk afresh and opens the paths straight from
// the new root, through directories nothing has listed yet.
void OpenColdPaths(sim::Firmware &Fw, sim::Disk *Disk, const std::vector<std::u16string> &Paths) {
  if (Paths.empty() || Fw.Connect(Disk->Handle()) != EFI_SUCCESS) {
    return;
  }
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs != nullptr ? Fs->OpenVolume(Fs, &Root) : EFI_NOT_FOUND;
  if (Tracing()) {
    std::fprintf(stderr, "OpenVolume after a restart: %s\n", sim::StatusName(Status));
  }
  if (Status == EFI_SUCCESS) {
    OpenPaths(Root, Paths);
    Root->Close(Root);
  }
  Fw.Disconnect(Disk->Handle());
}

}  // namespace

void RunVolume(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Bytes = DiskFrom(Data, Size);
  FaultPlan Plan = FaultPlanOf(Bytes);
  sim::DiskOptions Options;
  Options.BlockSize = BlockSizeFor(Bytes);
  Options.Removable = Plan.Removable;

  sim::Firmware Fw;
  Require(Fw.LoadDriver() == EFI_SUCCESS, "the driver did not load");
  sim::Disk *Disk = Fw.AddMemoryDisk(std::move(Bytes), Options);
  Fw.Connect(Disk->Handle());
  ArmFault(Fw, Disk, Plan);
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  std::vector<std::u16string> Paths;
  EFI_FILE_PROTOCOL *Root = Fs != nullptr ? OpenAndWalk(Fw, Disk, Fs, &Paths) : nullptr;
  if (Root != nullptr) {
    if (Plan.Kind == kFaultSwapMedium) {
      // A new medium with other clusters, while the old root is still
      // open: the next OpenVolume mounts it, the old handle is cut off.
      std::vector<UINT8> Second = Disk->Bytes();
      Second[kSectorsPerClusterField] = Second[kSwapClusterField];
      Disk->SwapMedium(std::move(Second));
      std::vector<std::u16string> SecondPaths;
      EFI_FILE_PROTOCOL *Fresh = OpenAndWalk(Fw, Disk, Fs, &SecondPaths);
      if (Fresh != nullptr) {
        Fresh->Close(Fresh);
      }
      QueryAllInfo(Root);
      ReadPiece(Root, kReadPiece);
    }
  }
  Disk->ClearFaults();
  Fw.Disconnect(Disk->Handle());
  if (Root != nullptr) {
    // A handle the caller still holds when the driver stops stays readable
    // and answers with an error.
    UINTN Size = kReadPiece;
    std::vector<UINT8> Buffer(Size);
    Require(EFI_ERROR(Root->Read(Root, &Size, Buffer.data())), "a handle read after Stop succeeded");
    QueryAllInfo(Root);
    EFI_FILE_PROTOCOL *Child = nullptr;
    CHAR16 Dot[] = u".";
    Require(EFI_ERROR(Root->Open(Root, &Child, Dot, EFI_FILE_MODE_READ, 0)), "an Open after Stop succeeded");
    Root->SetPosition(Root, 0);
    Root->Close(Root);
  }
  OpenColdPaths(Fw, Disk, Paths);

  Require(Fw.CurrentTpl() == TPL_APPLICATION, "the TPL was left raised");
  for (const std::string &Violation : Fw.Violations()) {
    std::fprintf(stderr, "korrin fuzz: %s\n", Violation.c_str());
  }
  Require(Fw.Violations().empty(), "a firmware rule was broken");
  Require(!Fw.AgentHoldsAnything(Fw.DriverImage()), "the driver holds a protocol after Stop");
  RequireNothingLeft(Fw);
  // An allocation failure that the walk did not reach may still hit Unload.
  EFI_STATUS Unloaded = Fw.UnloadDriver();
  Require(Unloaded == EFI_SUCCESS || Plan.Kind == kFaultAllocation, "the driver did not unload");
}

}  // namespace korrinfuzz
