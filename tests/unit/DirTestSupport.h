// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the directory and Open tests share: a synthetic volume mounted on the
// simulated firmware with its root handle, the driver's view of a handle,
// and patches of index structures in a built image.

#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DriverTest.h"
#include "NtfsFixture.h"

namespace dirtest {

using namespace ntfsfix;

// A built volume, mounted, with a root handle that Close() gives back.
class DirTest : public DriverTest {
protected:
  // Puts Image on a disk and opens the volume; the test fails when that fails.
  void Mount(std::vector<UINT8> Image, const sim::DiskOptions &Options = {}) {
    ASSERT_EQ(MountImage(Fw, std::move(Image), &Mounted, Options), EFI_SUCCESS);
    ASSERT_EQ(Mounted.Fs->OpenVolume(Mounted.Fs, &Root), EFI_SUCCESS);
    Opened.push_back(Root);
  }

  // Opens Path relative to From (the root handle by default) for reading.
  EFI_STATUS Open(const std::u16string &Path, EFI_FILE_PROTOCOL **Out = nullptr, EFI_FILE_PROTOCOL *From = nullptr) {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    std::u16string Name = Path;
    From = From != nullptr ? From : Root;
    if (From == nullptr) {
      ADD_FAILURE() << "no volume is mounted";
      return EFI_NOT_READY;
    }
    EFI_STATUS Status = From->Open(From, &Handle, Name.data(), EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status)) {
      Opened.push_back(Handle);
    }
    if (Out != nullptr) {
      *Out = Handle;
    }
    return Status;
  }

  // Closes every handle and stops the driver on the disk, so a test can
  // mount another volume.
  void Unmount() {
    for (EFI_FILE_PROTOCOL *Handle : Opened) {
      Handle->Close(Handle);
    }
    Opened.clear();
    if (Mounted.Disk != nullptr) {
      EXPECT_EQ(Fw.Disconnect(Mounted.Disk->Handle()), EFI_SUCCESS);
    }
    Mounted = {};
    Root = nullptr;
  }

  void TearDown() override {
    Unmount();
    DriverTest::TearDown();
  }

  NTFS_VOLUME *Volume() { return reinterpret_cast<NTFS_VOLUME *>(Mounted.Fs); }

  MountedVolume Mounted;
  EFI_FILE_PROTOCOL *Root = nullptr;
  std::vector<EFI_FILE_PROTOCOL *> Opened;
};

inline DirOptions InBlocks() {
  DirOptions Options;
  Options.Form = IndexForm::Blocks;
  return Options;
}

inline DirOptions InRoot() {
  DirOptions Options;
  Options.Form = IndexForm::Root;
  return Options;
}

inline FileOptions WithAttributes(UINT32 Attributes) {
  FileOptions Options;
  Options.Attributes = Attributes;
  return Options;
}

inline NTFS_NODE *NodeOf(EFI_FILE_PROTOCOL *File) { return NtfsHandleFromFile(File)->Node; }

inline UINT64 RecordOf(const NTFS_NODE *Node) { return Node->Entry.FileReference & NTFS_RECORD_NUMBER_MASK; }

// One entry a directory Read returned.
struct ListedEntry {
  std::u16string Name;
  EFI_FILE_INFO Info;
};

// Reads Directory from where its listing stands to the end (or to a
// failing Read, whose status goes to *Status). A subdirectory's listing
// begins with "." and ".."; unless KeepDots, that leading pair is left out
// of the result, so the entries are those of the index.
inline std::vector<ListedEntry> ListEntries(EFI_FILE_PROTOCOL *Directory, EFI_STATUS *Status = nullptr,
                                            bool KeepDots = false) {
  std::vector<ListedEntry> Entries;
  auto Result = [&]() {
    if (!KeepDots && Entries.size() >= 2 && Entries[0].Name == u"." && Entries[1].Name == u"..") {
      Entries.erase(Entries.begin(), Entries.begin() + 2);
    }
    return Entries;
  };
  alignas(8) UINT8 Buffer[SIZE_OF_EFI_FILE_INFO + 2 * (NTFS_MAX_NAME_LENGTH + 1)];
  for (;;) {
    UINTN Size = sizeof(Buffer);
    EFI_STATUS Read = Directory->Read(Directory, &Size, Buffer);
    if (Status != nullptr) {
      *Status = Read;
    }
    if (EFI_ERROR(Read) || Size == 0) {
      return Result();
    }
    ListedEntry Entry;
    std::memcpy(&Entry.Info, Buffer, SIZE_OF_EFI_FILE_INFO);
    for (const CHAR16 *Unit = reinterpret_cast<const CHAR16 *>(Buffer + SIZE_OF_EFI_FILE_INFO); *Unit != 0; Unit++) {
      Entry.Name.push_back(*Unit);
    }
    Entries.push_back(Entry);
  }
}

// Name -> FileSize of every entry a listing of Directory shows, from its start.
inline std::map<std::u16string, UINT64> ListedSizes(EFI_FILE_PROTOCOL *Directory) {
  std::map<std::u16string, UINT64> Out;
  EXPECT_EQ(Directory->SetPosition(Directory, 0), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  for (const ListedEntry &Entry : ListEntries(Directory, &Status)) {
    Out[Entry.Name] = Entry.Info.FileSize;
  }
  EXPECT_EQ(Status, EFI_SUCCESS);
  return Out;
}

inline std::vector<std::u16string> ListNames(EFI_FILE_PROTOCOL *Directory, EFI_STATUS *Status = nullptr) {
  std::vector<std::u16string> Names;
  for (const ListedEntry &Entry : ListEntries(Directory, Status)) {
    Names.push_back(Entry.Name);
  }
  return Names;
}

// A subdirectory's whole listing: "." and ".." before the index's Names.
inline std::vector<std::u16string> WithDots(const std::vector<std::u16string> &Names) {
  std::vector<std::u16string> Listing{u".", u".."};
  Listing.insert(Listing.end(), Names.begin(), Names.end());
  return Listing;
}

// Offset of the first attribute of Type in a record's bytes (0 if none).
inline size_t AttributeOffset(const std::vector<UINT8> &Record, UINT32 Type) {
  for (size_t At = Get16(Record, 0x14); At + 8 <= Record.size();) {
    UINT32 Found = Get32(Record, At);
    if (Found == Type) {
      return At;
    }
    UINT32 Length = Get32(Record, At + 4);
    if (Found == 0xFFFFFFFF || Length == 0) {
      return 0;
    }
    At += Length;
  }
  return 0;
}

// Offset of the resident value of the first attribute of Type in a record.
inline size_t ValueOffset(const std::vector<UINT8> &Record, UINT32 Type) {
  size_t At = AttributeOffset(Record, Type);
  return At + Get16(Record, At + 0x14);
}

// An INDX block of the image with its strides restored, and the way back.
inline std::vector<UINT8> ReadBlock(const std::vector<UINT8> &Image, UINT64 Offset, UINT32 Size) {
  std::vector<UINT8> Block(Image.begin() + Offset, Image.begin() + Offset + Size);
  UINT16 Usa = Get16(Block, 4);
  for (UINT32 I = 1; I < Get16(Block, 6); I++) {
    Put16(Block, I * 512 - 2, Get16(Block, Usa + 2 * I));
  }
  return Block;
}

inline void WriteBlock(std::vector<UINT8> &Image, UINT64 Offset, std::vector<UINT8> Block) {
  ProtectStrides(Block, 1);
  std::copy(Block.begin(), Block.end(), Image.begin() + Offset);
}

// The names held by an INDX block, in order.
inline std::vector<std::u16string> BlockNames(const std::vector<UINT8> &Block) {
  std::vector<std::u16string> Names;
  size_t At = 0x18 + Get32(Block, 0x18);
  while (At + 0x52 <= Block.size() && (Get32(Block, At + 0x0C) & 2) == 0) {
    std::u16string Name;
    for (UINT32 I = 0; I < Block[At + 0x50]; I++) {
      Name.push_back(Get16(Block, At + 0x52 + 2 * I));
    }
    Names.push_back(Name);
    At += Get16(Block, At + 8);
  }
  return Names;
}

}  // namespace dirtest

namespace dirtest {

// Where INDX block Index of a directory lies in the image (its allocation
// placed in one run).
inline UINT64 BlockOffset(NtfsFixture &Vol, UINT64 Directory, UINT64 Index) {
  const Attribute *Allocation = Vol.RecordAt(Directory).Find(NTFS_ATTR_INDEX_ALLOCATION);
  return Vol.ClusterOffset(Allocation->Runs.at(0).Lcn) + Index * Vol.Geo().IndexBlockSize;
}

// Number of INDX blocks a directory was given.
inline UINT64 BlockCount(NtfsFixture &Vol, UINT64 Directory) {
  const Attribute *Allocation = Vol.RecordAt(Directory).Find(NTFS_ATTR_INDEX_ALLOCATION);
  return Allocation->Value.size() / Vol.Geo().IndexBlockSize;
}

// Names "<Prefix>000", "<Prefix>001", ... as files of Parent; returns them.
inline std::vector<std::u16string> AddFiles(NtfsFixture &Vol, UINT64 Parent, const std::u16string &Prefix,
                                            int Count) {
  std::vector<std::u16string> Names;
  for (int I = 0; I < Count; I++) {
    std::string Digits = std::to_string(1000 + I).substr(1);
    std::u16string Name = Prefix + std::u16string(Digits.begin(), Digits.end());
    Vol.AddFile(Parent, Name, {static_cast<UINT8>(I)});
    Names.push_back(Name);
  }
  return Names;
}

}  // namespace dirtest
