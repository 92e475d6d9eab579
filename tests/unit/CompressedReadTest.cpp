// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Read of compressed data through the whole driver: files whose units are
// holes, stored as they are, or LZNT1-compressed in their leading clusters;
// the unit kept between reads; the damage that must fail a Read or an Open
// without a byte of it reaching the caller.

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "DirTestSupport.h"
#include "Lznt1Compressor.h"

namespace {

using namespace ntfsfix;
using Bytes = std::vector<UINT8>;

// 1 KiB clusters: units of 16 KiB, four chunks each.
constexpr UINT8 kSectorsPerCluster = 2;
constexpr UINT32 kCluster = 1024;
constexpr UINT32 kUnitClusters = 16;
constexpr UINT32 kUnit = kUnitClusters * kCluster;
constexpr UINT32 kChunk = 4096;
constexpr UINT64 kFirstLcn = 2000;  // past the clusters the fixture places
constexpr UINT8 kUntouched = 0xCC;

// Text that compresses well, seeded so units differ.
Bytes Text(size_t Size, unsigned Seed) {
  Bytes Out;
  for (unsigned Line = 0; Out.size() < Size; Line++) {
    std::string Text = "line " + std::to_string(Line * 7 + Seed) + " of some text that repeats itself\n";
    Out.insert(Out.end(), Text.begin(), Text.end());
  }
  Out.resize(Size);
  return Out;
}

// Bytes no compressor shrinks, and without zeros.
Bytes Noise(size_t Size, unsigned Seed) {
  Bytes Out(Size);
  UINT32 State = 0x9E3779B9u * (Seed + 1);
  for (auto &Byte : Out) {
    State = State * 1664525u + 1013904223u;
    Byte = static_cast<UINT8>((State >> 24) | 1);
  }
  return Out;
}

// One compression unit of a file as it lies on the volume.
struct UnitSpec {
  enum Kind { Hole, Plain, Compressed } Form;
  Bytes Data;     // the unit's bytes as a reader sees them (a hole: none)
  Bytes Stored;   // Compressed: the unit's clusters as stored, when not made from Data
  UINT32 Clusters = 0;  // Compressed: clusters allocated (0: what Stored needs)
};

UnitSpec HoleUnit() { return {UnitSpec::Hole, {}, {}}; }
UnitSpec PlainUnit(Bytes Data) { return {UnitSpec::Plain, std::move(Data), {}}; }
UnitSpec CompressedUnit(Bytes Data) {
  UnitSpec U{UnitSpec::Compressed, Data, lznt1test::CompressUnit(Data)};
  return U;
}
// A unit of hand-made stored bytes (damaged ones, mostly).
UnitSpec StoredUnit(Bytes Stored, UINT32 Clusters = 0) { return {UnitSpec::Compressed, {}, std::move(Stored), Clusters}; }

// The runs and the stored contents (by VCN) of a compressed $DATA.
struct Layout {
  std::vector<RunSpec> Runs;
  Bytes Contents;
  Bytes Plain;  // what a reader sees for every unit
  std::vector<UINT64> UnitLcns;      // each unit's first cluster (NTFS_HOLE for a hole)
  std::vector<UINT32> UnitClusters;  // and the clusters allocated to it
};

Layout LayOut(const std::vector<UnitSpec> &Units) {
  Layout L;
  UINT64 Lcn = kFirstLcn;
  for (const UnitSpec &U : Units) {
    Bytes Plain = U.Data;
    Plain.resize(kUnit, 0);
    L.Plain.insert(L.Plain.end(), Plain.begin(), Plain.end());
    Bytes Stored;
    UINT32 Clusters = 0;
    if (U.Form == UnitSpec::Plain) {
      Stored = Plain;
      Clusters = kUnitClusters;
    } else if (U.Form == UnitSpec::Compressed) {
      Stored = U.Stored;
      Clusters = U.Clusters != 0 ? U.Clusters : static_cast<UINT32>((Stored.size() + kCluster - 1) / kCluster);
    }
    L.UnitLcns.push_back(Clusters != 0 ? Lcn : NTFS_HOLE);
    L.UnitClusters.push_back(Clusters);
    if (Clusters != 0) {
      L.Runs.push_back({Lcn, Clusters});
      Lcn += Clusters + 3;  // not adjacent: each unit's clusters are their own extent
    }
    if (Clusters < kUnitClusters) {
      L.Runs.push_back({0, kUnitClusters - Clusters, true});
    }
    Stored.resize(kUnit, 0);
    L.Contents.insert(L.Contents.end(), Stored.begin(), Stored.end());
  }
  return L;
}

class CompressedReadTest : public dirtest::DirTest {
protected:
  // Adds a compressed file of Size bytes (default: all its units) to Vol.
  Attribute *AddCompressed(NtfsFixture &Vol, const std::u16string &Name, const Layout &L,
                           std::optional<UINT64> Size = std::nullopt) {
    FileOptions Options;
    Options.Form = DataForm::NonResident;
    Options.Attributes = NTFS_FILE_ATTR_COMPRESSED;
    UINT64 Number = Vol.AddFile(Vol.Root(), Name, L.Contents, Options);
    Attribute *Data = Vol.RecordAt(Number).Find(NTFS_ATTR_DATA);
    Data->Flags = NTFS_ATTR_FLAG_COMPRESSED;
    Data->CompressionUnit = NTFS_COMPRESSION_UNIT_SHIFT;
    Data->Runs = L.Runs;
    Data->RealSize = Size.value_or(L.Plain.size());
    return Data;
  }

  void MountSmall(NtfsFixture &Vol) { Mount(Vol.Build()); }

  EFI_FILE_PROTOCOL *OpenFile(const std::u16string &Name) {
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_EQ(Open(Name, &File), EFI_SUCCESS);
    return File;
  }

  // One Read of Size bytes into a buffer prefilled with kUntouched.
  Bytes ReadOnce(EFI_FILE_PROTOCOL *File, UINTN Size, EFI_STATUS *Status, UINTN *Got) {
    Bytes Buffer(Size, kUntouched);
    *Got = Size;
    *Status = File->Read(File, Got, Buffer.data());
    return Buffer;
  }

  Bytes ReadAll(EFI_FILE_PROTOCOL *File, UINTN Piece) {
    Bytes All;
    for (;;) {
      EFI_STATUS Status;
      UINTN Got = 0;
      Bytes Part = ReadOnce(File, Piece, &Status, &Got);
      EXPECT_EQ(Status, EFI_SUCCESS) << sim::StatusName(Status);
      if (EFI_ERROR(Status) || Got == 0) {
        return All;
      }
      All.insert(All.end(), Part.begin(), Part.begin() + Got);
    }
  }

  // Device reads of the log that touch the clusters [Lcn, Lcn + Clusters).
  size_t ReadsOf(UINT64 Lcn, UINT64 Clusters) {
    size_t Count = 0;
    const UINT64 First = Lcn * kCluster, End = (Lcn + Clusters) * kCluster;
    for (const sim::ReadRecord &Entry : Mounted.Disk->ReadLog()) {
      Count += Entry.Offset < End && First < Entry.Offset + Entry.Size;
    }
    return Count;
  }
};

NtfsFixture SmallVolume() { return NtfsFixture(Geometry{512, kSectorsPerCluster}); }

// Every kind of unit in one file that ends inside its last unit: the bytes
// agree read whole, in odd pieces, and from positions inside units.
TEST_F(CompressedReadTest, EveryKindOfUnitReadsItsBytes) {
  Bytes Short = Text(5000, 9);  // a unit the data end in: two chunks, then the zero tail
  Layout L = LayOut({CompressedUnit(Text(kUnit, 1)), PlainUnit(Noise(kUnit, 2)), HoleUnit(),
                     CompressedUnit(Bytes(kUnit, 0)), CompressedUnit(Short)});
  const UINT64 Size = 4ull * kUnit + Short.size();
  NtfsFixture Vol = SmallVolume();
  AddCompressed(Vol, u"mixed", L, Size);
  MountSmall(Vol);
  const Bytes Expected(L.Plain.begin(), L.Plain.begin() + static_cast<ptrdiff_t>(Size));
  EFI_FILE_PROTOCOL *File = OpenFile(u"mixed");
  ASSERT_NE(File, nullptr);

  for (UINTN Piece : {UINTN{1} << 20, UINTN{kUnit}, UINTN{4097}, UINTN{1000}, UINTN{7}}) {
    SCOPED_TRACE(Piece);
    ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(File, Piece) == Expected);
  }
  for (UINT64 Position : {UINT64{kUnit / 2 + 3}, UINT64{kUnit - 10}, UINT64{3 * kUnit + kChunk - 1}, Size - 1}) {
    SCOPED_TRACE(Position);
    ASSERT_EQ(File->SetPosition(File, Position), EFI_SUCCESS);
    EFI_STATUS Status;
    UINTN Got = 0;
    Bytes Part = ReadOnce(File, 3 * kChunk, &Status, &Got);
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_EQ(Got, std::min<UINT64>(3 * kChunk, Size - Position));
    EXPECT_TRUE(std::equal(Part.begin(), Part.begin() + Got, Expected.begin() + static_cast<ptrdiff_t>(Position)));
  }
}

// Small sequential reads decompress each unit from one read of its clusters;
// a hole unit is never read; going back to a unit reads it again.
TEST_F(CompressedReadTest, EachUnitIsReadOnceBySmallSequentialReads) {
  Layout L = LayOut({CompressedUnit(Text(kUnit, 3)), HoleUnit(), CompressedUnit(Text(kUnit, 4)),
                     PlainUnit(Noise(kUnit, 5))});
  NtfsFixture Vol = SmallVolume();
  AddCompressed(Vol, u"seq", L);
  MountSmall(Vol);
  EFI_FILE_PROTOCOL *File = OpenFile(u"seq");
  ASSERT_NE(File, nullptr);

  Mounted.Disk->ClearReadLog();
  EXPECT_TRUE(ReadAll(File, 512) == L.Plain);
  EXPECT_EQ(ReadsOf(L.UnitLcns[0], L.UnitClusters[0]), 1u);
  EXPECT_EQ(ReadsOf(L.UnitLcns[2], L.UnitClusters[2]), 1u);
  EXPECT_EQ(ReadsOf(L.UnitLcns[3], L.UnitClusters[3]), kUnit / 512);  // stored units go straight to the caller
  EXPECT_EQ(Mounted.Disk->ReadLog().size(), 2 + kUnit / 512);

  Mounted.Disk->ClearReadLog();
  ASSERT_EQ(File->SetPosition(File, 100), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(File, 2 * kUnit) == Bytes(L.Plain.begin() + 100, L.Plain.end()));
  EXPECT_EQ(ReadsOf(L.UnitLcns[0], L.UnitClusters[0]), 1u);
}

// Past the initialized size a compressed file reads zeros, also inside the
// unit the valid data end in.
TEST_F(CompressedReadTest, InitializedSizeCutsInsideAUnit) {
  Layout L = LayOut({CompressedUnit(Text(kUnit, 6)), CompressedUnit(Text(kUnit, 7))});
  NtfsFixture Vol = SmallVolume();
  AddCompressed(Vol, u"vdl", L)->InitializedSize = kUnit + 777;
  MountSmall(Vol);
  Bytes Expected = L.Plain;
  std::fill(Expected.begin() + kUnit + 777, Expected.end(), 0);
  EFI_FILE_PROTOCOL *File = OpenFile(u"vdl");
  ASSERT_NE(File, nullptr);
  EXPECT_TRUE(ReadAll(File, 3000) == Expected);
}

// Damage inside a unit fails the Read with EFI_VOLUME_CORRUPTED. The good
// unit before it still arrives, nothing of the bad one does, and the unit
// buffer is left empty: the bad unit fails again, the good one reads again.
TEST_F(CompressedReadTest, DamagedUnitsFailTheReadAndPlaceNothing) {
  auto Chunk = [](std::function<void(lznt1test::ChunkWriter &)> Write) {
    lznt1test::ChunkWriter W;
    Write(W);
    return W.Finish();
  };
  auto Literals = [](lznt1test::ChunkWriter &W, unsigned Count) {
    while (W.Position() < Count) {
      W.Literal(static_cast<UINT8>('a' + W.Position() % 26));
    }
  };
  struct Case {
    const char *What;
    UnitSpec Bad;
  };
  std::vector<Case> Cases;
  {
    // A chunk that claims more data than the unit's clusters hold.
    Bytes Stored = lznt1test::ChunkHeader(kChunk, true);
    Stored.resize(kCluster, 'x');
    Cases.push_back({"chunk larger than the unit's clusters", StoredUnit(Stored)});
  }
  Cases.push_back({"reference before the chunk's start", StoredUnit(Chunk([&](auto &W) {
                     Literals(W, 10);
                     W.Match(11, 3);
                   }))});
  Cases.push_back({"reference into the previous chunk", [&] {
                     Bytes Full = Text(kChunk, 13);
                     Bytes Stored = lznt1test::StoredChunk(Full.data(), Full.size());
                     Bytes Second = Chunk([&](auto &W) {
                       W.Literal('z');
                       W.Match(2, 3);
                     });
                     Stored.insert(Stored.end(), Second.begin(), Second.end());
                     return StoredUnit(Stored);
                   }()});
  Cases.push_back({"chunk output past 4096 bytes", StoredUnit(Chunk([&](auto &W) {
                     W.Literal('a');
                     W.Match(1, kChunk);
                   }))});
  Cases.push_back({"more chunks than the unit holds", [&] {
                     Bytes Stored;
                     for (unsigned I = 0; I <= kUnit / kChunk; I++) {
                       Bytes One = Chunk([&](auto &W) {
                         W.Literal('q');
                         W.Match(1, 40);
                       });
                       Stored.insert(Stored.end(), One.begin(), One.end());
                     }
                     return StoredUnit(Stored);
                   }()});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Layout L = LayOut({CompressedUnit(Text(kUnit, 8)), C.Bad, CompressedUnit(Text(kUnit, 9))});
    NtfsFixture Vol = SmallVolume();
    AddCompressed(Vol, u"bad", L);
    MountSmall(Vol);
    EFI_FILE_PROTOCOL *File = OpenFile(u"bad");
    ASSERT_NE(File, nullptr);

    EFI_STATUS Status;
    UINTN Got = 0;
    ASSERT_EQ(File->SetPosition(File, kUnit - 100), EFI_SUCCESS);
    Bytes Part = ReadOnce(File, 200, &Status, &Got);
    EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
    ASSERT_EQ(Got, 100u);
    EXPECT_TRUE(std::equal(Part.begin(), Part.begin() + 100, L.Plain.begin() + kUnit - 100));
    EXPECT_TRUE(std::all_of(Part.begin() + 100, Part.end(), [](UINT8 B) { return B == kUntouched; }));

    Part = ReadOnce(File, 10, &Status, &Got);
    EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Got, 0u);
    EXPECT_TRUE(std::all_of(Part.begin(), Part.end(), [](UINT8 B) { return B == kUntouched; }));

    // The failed unit was decompressed over the good one before it.
    ASSERT_EQ(File->SetPosition(File, kUnit - 100), EFI_SUCCESS);
    Part = ReadOnce(File, 100, &Status, &Got);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_TRUE(std::equal(Part.begin(), Part.end(), L.Plain.begin() + kUnit - 100));
    ASSERT_EQ(File->SetPosition(File, 2 * kUnit), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(File, 5000) == Bytes(L.Plain.begin() + 2 * kUnit, L.Plain.end()));
    Unmount();
  }
}

// Compressed data is read from the unit's leading clusters; an allocated
// cluster after a hole inside a unit belongs to no known layout.
TEST_F(CompressedReadTest, ClustersAfterAHoleInsideAUnitFailTheRead) {
  Layout L = LayOut({CompressedUnit(Text(kUnit, 10))});
  NtfsFixture Vol = SmallVolume();
  Attribute *Data = AddCompressed(Vol, u"gap", L);
  // compressed clusters, a hole of one cluster, then one more allocated cluster.
  UINT32 Clusters = static_cast<UINT32>(L.Runs[0].Clusters);
  Data->Runs = {{kFirstLcn, Clusters}, {0, 1, true}, {kFirstLcn + 40, 1}, {0, kUnitClusters - Clusters - 2, true}};
  MountSmall(Vol);
  EFI_FILE_PROTOCOL *File = OpenFile(u"gap");
  ASSERT_NE(File, nullptr);
  EFI_STATUS Status;
  UINTN Got = 0;
  Bytes Part = ReadOnce(File, 100, &Status, &Got);
  EXPECT_EQ(Status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Got, 0u);
  EXPECT_TRUE(std::all_of(Part.begin(), Part.end(), [](UINT8 B) { return B == kUntouched; }));
}

// What the attribute header alone shows to be unreadable fails Open: a
// unit of other than 16 clusters, clusters above 4 KiB, a method other than
// LZNT1. Resident data is never compressed, whatever its flags say.
TEST_F(CompressedReadTest, HeadersNtfsNeverWritesFailOpen) {
  struct Case {
    const char *What;
    UINT8 SectorsPerCluster;
    UINT8 Unit;
    UINT16 Flags;
    EFI_STATUS Expected;
  } Cases[] = {
      {"unit of 16 clusters of 1 KiB", kSectorsPerCluster, 4, NTFS_ATTR_FLAG_COMPRESSED, EFI_SUCCESS},
      {"unit of 16 clusters of 4 KiB", 8, 4, NTFS_ATTR_FLAG_COMPRESSED, EFI_SUCCESS},
      {"no unit size", kSectorsPerCluster, 0, NTFS_ATTR_FLAG_COMPRESSED, EFI_VOLUME_CORRUPTED},
      {"unit of 8 clusters", kSectorsPerCluster, 3, NTFS_ATTR_FLAG_COMPRESSED, EFI_VOLUME_CORRUPTED},
      {"unit of 32 clusters", kSectorsPerCluster, 5, NTFS_ATTR_FLAG_COMPRESSED, EFI_VOLUME_CORRUPTED},
      {"clusters of 8 KiB", 16, 4, NTFS_ATTR_FLAG_COMPRESSED, EFI_VOLUME_CORRUPTED},
      {"an unknown method", kSectorsPerCluster, 4, 0x0002, EFI_VOLUME_CORRUPTED},
      {"compressed and sparse", kSectorsPerCluster, 4, NTFS_ATTR_FLAG_COMPRESSED | NTFS_ATTR_FLAG_SPARSE,
       EFI_SUCCESS},
  };
  const Bytes Plain = Text(2000, 11);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NtfsFixture Vol(Geometry{512, C.SectorsPerCluster});
    FileOptions Options;
    Options.Form = DataForm::NonResident;
    UINT64 Number = Vol.AddFile(Vol.Root(), u"f", {}, Options);
    Attribute *Data = Vol.RecordAt(Number).Find(NTFS_ATTR_DATA);
    const UINT32 Cluster = 512u * C.SectorsPerCluster;
    Bytes Stored = lznt1test::CompressUnit(Plain);
    Stored.resize(Cluster, 0);
    Data->Value = Stored;
    Data->Runs = {{300, 1}, {0, 15, true}};
    Data->RealSize = Plain.size();
    Data->Flags = C.Flags;
    Data->CompressionUnit = C.Unit;
    Vol.AddFile(Vol.Root(), u"resident", {'h', 'i'});
    Vol.RecordAt(Number + 1).Find(NTFS_ATTR_DATA)->Flags = NTFS_ATTR_FLAG_COMPRESSED;
    MountSmall(Vol);
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(u"f", &File), C.Expected);
    if (File != nullptr) {
      EXPECT_TRUE(ReadAll(File, 999) == Plain);
    }
    ASSERT_EQ(Open(u"resident", &File), EFI_SUCCESS);
    EXPECT_TRUE(ReadAll(File, 10) == (Bytes{'h', 'i'}));
    Unmount();
  }
}

// The unit buffer is taken on the first compressed read; when that fails,
// the Read fails with the pool's status and the next one succeeds.
TEST_F(CompressedReadTest, UnitBufferAllocationFailureFailsOnlyThatRead) {
  Layout L = LayOut({CompressedUnit(Text(kUnit, 12))});
  NtfsFixture Vol = SmallVolume();
  AddCompressed(Vol, u"f", L);
  MountSmall(Vol);
  EFI_FILE_PROTOCOL *File = OpenFile(u"f");
  ASSERT_NE(File, nullptr);
  Fw.FailAllocation(1);
  EFI_STATUS Status;
  UINTN Got = 0;
  ReadOnce(File, 100, &Status, &Got);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Got, 0u);
  EXPECT_TRUE(ReadAll(File, 4000) == L.Plain);
}

}  // namespace
