// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "FaultWalk.h"

#include <cstring>
#include <vector>

namespace faultsweep {

namespace {

// Drives a volume through its protocol handles and folds the answers into the caller's Trace.
// WalkVolume opens the root and hands it to a Walker, which lists a directory to its end, then
// opens each entry by name, queries it, recurses into it or reads it, and closes it. A failed call
// is recorded and the walk goes on with whatever can still be reached. Two Walkers share one
// Trace, kept apart by their key prefix.
constexpr UINTN kReadPiece = 1024 * 1024;
// Each file starts with a few small Reads, so its read-ahead window is
// taken (and its allocation and fill are among the faults) before the
// large Reads go on straight to the buffer.
constexpr UINTN kSmallPiece = 4096;
constexpr UINTN kSmallReads = 3;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a, continued from the value already in *Hash, so data hashed in several pieces gives the
// same result as the same bytes hashed in one go.
void Mix(uint64_t *Hash, const void *Bytes, size_t Size) {
  const auto *Byte = static_cast<const uint8_t *>(Bytes);
  for (size_t I = 0; I < Size; I++) {
    *Hash = (*Hash ^ Byte[I]) * kFnvPrime;
  }
}

struct InfoKind {
  const char *Name;
  const EFI_GUID *Type;
};
const InfoKind kInfoKinds[] = {
    {"file", &EFI_FILE_INFO_ID},
    {"fs", &EFI_FILE_SYSTEM_INFO_ID},
    {"label", &EFI_FILE_SYSTEM_VOLUME_LABEL_ID},
};

struct Listed {
  std::u16string Name;
  bool Directory = false;
};

class Walker {
public:
  Walker(Trace *Out, const std::string &Prefix) : Out_(Out), Prefix_(Prefix) {}

  // A failed call gets hash 0, so data gathered before the error does not affect the comparison.
  // Recording the same key twice keeps the later outcome.
  void Record(const std::string &Key, EFI_STATUS Status, uint64_t Hash = 0) {
    (*Out_)[Prefix_ + Key] = Outcome{Status, EFI_ERROR(Status) ? 0 : Hash};
  }

  // Asks for the size, then fills a buffer of exactly that size.
  void QueryInfo(EFI_FILE_PROTOCOL *File, const std::string &Path) {
    for (const InfoKind &Kind : kInfoKinds) {
      UINTN Size = 0;
      EFI_STATUS Status = File->GetInfo(File, Kind.Type, &Size, nullptr);
      uint64_t Hash = kFnvOffset;
      if (Status == EFI_BUFFER_TOO_SMALL) {
        std::vector<UINT8> Buffer(Size);
        Status = File->GetInfo(File, Kind.Type, &Size, Buffer.data());
        // Clamped so that a Size reported larger than the buffer cannot make the hash read past
        // its end.
        Mix(&Hash, Buffer.data(), Size <= Buffer.size() ? Size : Buffer.size());
      }
      Record(std::string("info:") + Kind.Name + ":" + Path, Status, Hash);
    }
  }

  // The whole listing, one Read per entry; what was listed before a failure
  // is still walked.
  std::vector<Listed> List(EFI_FILE_PROTOCOL *Directory, const std::string &Path) {
    std::vector<Listed> Entries;
    uint64_t Hash = kFnvOffset;
    EFI_STATUS Status = EFI_SUCCESS;
    for (;;) {
      UINTN Size = 0;
      Status = Directory->Read(Directory, &Size, nullptr);
      // Success with no bytes is how a directory Read reports the end of the listing.
      if (Status == EFI_SUCCESS && Size == 0) {
        break;
      }
      if (Status != EFI_BUFFER_TOO_SMALL) {
        if (Status == EFI_SUCCESS) {
          Status = EFI_PROTOCOL_ERROR;  // bytes claimed for an empty buffer
        }
        break;
      }
      std::vector<UINT8> Buffer(Size);
      Status = Directory->Read(Directory, &Size, Buffer.data());
      if (EFI_ERROR(Status)) {
        break;
      }
      // An entry must hold the fixed part of EFI_FILE_INFO and at least one name unit, and may not
      // claim more than the buffer; the hash and the copies below rely on this.
      if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Size > Buffer.size()) {
        Status = EFI_PROTOCOL_ERROR;
        break;
      }
      Mix(&Hash, Buffer.data(), Size);
      EFI_FILE_INFO Info;
      std::memcpy(&Info, Buffer.data(), SIZE_OF_EFI_FILE_INFO);
      Listed Entry;
      Entry.Directory = (Info.Attribute & EFI_FILE_DIRECTORY) != 0;
      // Stops at the terminator or at the end of the returned bytes, so an unterminated name stays
      // within the buffer.
      for (UINTN At = SIZE_OF_EFI_FILE_INFO; At + sizeof(CHAR16) <= Size; At += sizeof(CHAR16)) {
        CHAR16 Unit;
        std::memcpy(&Unit, Buffer.data() + At, sizeof(Unit));
        if (Unit == 0) {
          break;
        }
        Entry.Name.push_back(Unit);
      }
      Entries.push_back(Entry);
    }
    Record("list:" + Path, Status, Hash);
    return Entries;
  }

  void ReadWhole(EFI_FILE_PROTOCOL *File, const std::string &Path) {
    // One buffer serves every file of this Walker; no other read is in progress while it is in
    // use, since reading a file never recurses.
    std::vector<UINT8> &Buffer = ReadBuffer_;
    uint64_t Hash = kFnvOffset;
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINTN Reads = 0;; Reads++) {
      // If each Read fills its request, a 10000-byte file arrives as 4096, 4096 and 1808 bytes,
      // and the fourth Read, asking for the full buffer, returns 0 and ends the loop.
      UINTN Size = Reads < kSmallReads ? kSmallPiece : Buffer.size();
      Status = File->Read(File, &Size, Buffer.data());
      if (EFI_ERROR(Status) || Size == 0) {
        break;
      }
      Mix(&Hash, Buffer.data(), Size <= Buffer.size() ? Size : Buffer.size());
    }
    Record("read:" + Path, Status, Hash);
  }

  void Close(EFI_FILE_PROTOCOL *File, const std::string &Path) { Record("close:" + Path, File->Close(File)); }

  void WalkDirectory(EFI_FILE_PROTOCOL *Directory, const std::string &Path) {
    // The root's path is already a slash, so it is dropped here to keep its children from being
    // named "//name".
    std::string Base = Path == "/" ? "" : Path;
    for (const Listed &Entry : List(Directory, Path)) {
      // Following these entries would recurse without end.
      if (Entry.Name == u"." || Entry.Name == u"..") {
        continue;
      }
      std::string Child = Base + "/" + sim::ToUtf8(Entry.Name);
      // Open takes a non-const CHAR16 pointer, so it gets a copy of the listed name.
      std::u16string Name = Entry.Name;
      EFI_FILE_PROTOCOL *Handle = nullptr;
      EFI_STATUS Status = Directory->Open(Directory, &Handle, &Name[0], EFI_FILE_MODE_READ, 0);
      Record("open:" + Child, Status);
      if (EFI_ERROR(Status)) {
        continue;
      }
      QueryInfo(Handle, Child);
      if (Entry.Directory) {
        WalkDirectory(Handle, Child);
      } else {
        ReadWhole(Handle, Child);
      }
      Close(Handle, Child);
    }
  }

private:
  Trace *Out_;
  std::string Prefix_;
  std::vector<UINT8> ReadBuffer_ = std::vector<UINT8>(kReadPiece);
};

}  // namespace

// Root stays open across the second OpenVolume, so two root handles exist at once. If the first
// OpenVolume fails, the second is not tried and the Trace holds only that one key.
void WalkVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, Trace *Out, EFI_FILE_PROTOCOL **KeptRoot) {
  if (KeptRoot != nullptr) {
    *KeptRoot = nullptr;
  }
  Walker Walk(Out, "");
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
  Walk.Record("openvolume", Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  Walk.QueryInfo(Root, "/");
  Walk.WalkDirectory(Root, "/");

  Walker Again(Out, "reopen:");
  EFI_FILE_PROTOCOL *Second = nullptr;
  Status = Fs->OpenVolume(Fs, &Second);
  Again.Record("openvolume", Status);
  if (!EFI_ERROR(Status)) {
    Again.QueryInfo(Second, "/");
    Again.Close(Second, "/");
  }
  if (KeptRoot != nullptr) {
    *KeptRoot = Root;
  } else {
    Walk.Close(Root, "/");
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystemOn(sim::Firmware &Fw, EFI_HANDLE Controller) {
  return static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fw.FindProtocol(Controller, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
}

}  // namespace faultsweep
