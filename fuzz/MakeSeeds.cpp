// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// make-fuzz-seeds OUTDIR [IMAGEDIR [BYTES]]
//
// Writes the fuzzer's starting corpus: small synthetic volumes that between
// them reach every metadata form the driver reads (resident and placed data,
// fragmented and sparse runs, a fragmented $MFT, index roots and INDX
// blocks with their bitmap in the record or in clusters, several sector,
// cluster and record sizes, a label, DOS names, attribute lists resident
// and in clusters over long run lists, the $MFT's own $DATA continued in an
// extension record, a reparse point over a hole, index entries that name
// their own directory or one above it or carry names no path holds, a
// compressed file, Compact OS files and symbolic links),
// and copies of one of them that ask for a failed read or allocation or a
// medium swapped for one with other clusters.
// With IMAGEDIR, every IMAGEDIR/*.img is written too, cut where the
// metadata its root listing reads ends, when that is within BYTES (default
// 4 MiB): real volumes, with the layout the formatting tool chose.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "HostileVolume.h"
#include "Lznt1Compressor.h"
#include "ReparseFixture.h"

namespace {

using namespace ntfsfix;

constexpr UINT64 kDefaultImageBytes = 4 * 1024 * 1024;
constexpr std::streamsize kBootSectorBytes = 512;
constexpr size_t kBytesPerSectorField = 0x0B;
constexpr size_t kInfoBytes = 4096;
constexpr UINT32 kSparseFileAttribute = NTFS_FILE_ATTR_SPARSE;
constexpr UINT64 kUpCaseRecord = 10;
// Where the lived-in seed's sparse file keeps its data: past every cluster
// the rest of that volume places.
constexpr UINT64 kSpareLcn = 2500;
constexpr UINT32 kCompactOsTag = 0x80000017;
constexpr size_t kReparseHeader = 8;
// Where the compressed seed's file keeps its units, past the rest of that volume.
constexpr UINT64 kCompressedLcn = 2600;
constexpr UINT32 kUnitClusters = 1u << NTFS_COMPRESSION_UNIT_SHIFT;
// Enough entries for several 1 KiB INDX blocks.
constexpr int kEntriesForBlocks = 30;
// Separators of this many names outgrow the root: a three-level index.
constexpr int kEntriesForThreeLevels = 200;

std::vector<UINT8> Filler(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(Seed + I * 13);
  }
  return Bytes;
}

bool Write(const std::string &Path, const std::vector<UINT8> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) {
    std::fprintf(stderr, "make-fuzz-seeds: cannot write %s\n", Path.c_str());
    return false;
  }
  return true;
}

// The fuzzer pads every input with zeros to the size of its volume, so a
// seed leaves out the zeros at its end.
std::vector<UINT8> WithoutTrailingZeros(std::vector<UINT8> Bytes) {
  size_t End = Bytes.size();
  while (End > kBootSectorBytes && Bytes[End - 1] == 0) {
    End--;
  }
  Bytes.resize(End);
  return Bytes;
}

// A tree with one of each kind of file, and a directory whose entries fill
// several INDX blocks; file contents are kept small, and so is $UpCase
// (too short to be used, so names fold ASCII letters only), so that
// mutations land on metadata.
// Returns the record number of that directory.
UINT64 Populate(NtfsFixture &Vol, UINT32 ClusterSize, int ManyEntries) {
  Vol.RecordAt(kUpCaseRecord).Find(NTFS_ATTR_DATA)->Value.resize(ClusterSize);
  Vol.SetLabel(u"SEED");
  Vol.AddFile(Vol.Root(), u"small.txt", Filler(40, 1));
  FileOptions Placed;
  Placed.Form = DataForm::NonResident;
  Vol.AddFile(Vol.Root(), u"placed.bin", Filler(ClusterSize + 100, 2), Placed);
  FileOptions Fragmented;
  Fragmented.Fragments = 3;
  Fragmented.Form = DataForm::NonResident;
  Vol.AddFile(Vol.Root(), u"fragments.bin", Filler(3 * ClusterSize, 3), Fragmented);
  FileOptions Short;
  Short.Form = DataForm::NonResident;
  Short.InitializedSize = ClusterSize / 2;
  Short.DosName = u"SHORT~1.BIN";
  Vol.AddFile(Vol.Root(), u"short valid data.bin", Filler(2 * ClusterSize, 4), Short);
  FileOptions Sparse;
  Sparse.Attributes = kSparseFileAttribute;
  Vol.AddFile(Vol.Root(), u"sparse.bin", Filler(64, 5), Sparse);

  UINT64 Docs = Vol.AddDirectory(Vol.Root(), u"docs");
  UINT64 Deep = Vol.AddDirectory(Docs, u"deep");
  Vol.AddFile(Deep, u"leaf.txt", Filler(10, 6));
  DirOptions Blocks;
  Blocks.Form = IndexForm::Blocks;
  Blocks.Fragments = 2;
  UINT64 Many = Vol.AddDirectory(Vol.Root(), u"many", Blocks);
  for (int I = 0; I < ManyEntries; I++) {
    Vol.AddFile(Many, u"entry-" + std::u16string(1, char16_t(u'a' + I % 26)) + char16_t(u'0' + I / 26),
                Filler(I * 7, static_cast<UINT8>(I)));
  }
  return Many;
}

// The volume of Geo with the $I30 bitmap of its large directory moved out
// of the record into a spare cluster before the backup boot sector, so that
// it is read through runs.
std::vector<UINT8> WithNonResidentBitmap(const Geometry &Geo) {
  NtfsFixture Vol(Geo);
  UINT32 ClusterSize = UINT32(Geo.BytesPerSector) * Geo.SectorsPerCluster;
  UINT64 Many = Populate(Vol, ClusterSize, kEntriesForBlocks);
  std::vector<UINT8> Image = Vol.Build();
  UINT64 Spare = (Image.size() - Geo.BytesPerSector) / ClusterSize - 1;
  Record Moved = Vol.RecordAt(Many);
  Attribute *Bitmap = Moved.Find(NTFS_ATTR_BITMAP);
  std::vector<UINT8> Bits = Bitmap->Value;
  *Bitmap = NonResident(NTFS_ATTR_BITMAP, Bits, u"$I30");
  Bitmap->Runs = {{Spare, 1}};
  std::copy(Bits.begin(), Bits.end(), Image.begin() + static_cast<std::ptrdiff_t>(Vol.ClusterOffset(Spare)));
  std::vector<UINT8> Bytes = Vol.SerializeRecord(Many, Moved);
  ProtectStrides(Bytes, 1);
  Vol.PatchRecord(Image, Many, 0, Bytes);
  return Image;
}

// A lived-in volume: the $MFT in fragments with its $DATA continued in an
// extension record, a file of many one-cluster runs spread over extension
// records behind a list in clusters, a directory index behind a resident
// list, a sparse file with holes at both ends and a reparse point over a hole.
std::vector<UINT8> WithAttributeLists() {
  Geometry Geo{512, 1};
  Geo.MftRuns = {{40, 64}, {120, 64}, {200, 128}};
  NtfsFixture Vol(Geo);
  const UINT32 ClusterSize = 512;
  UINT64 Many = Populate(Vol, ClusterSize, kEntriesForBlocks);
  Vol.Spread(NTFS_MFT_RECORD, NTFS_ATTR_DATA, u"", {20});
  FileOptions Scattered;
  Scattered.Form = DataForm::NonResident;
  Scattered.Fragments = 400;
  UINT64 Long = Vol.AddFile(Vol.Root(), u"many runs.bin", Filler(400 * ClusterSize, 7), Scattered);
  SpreadOptions InClusters;
  InClusters.ListNonResident = true;
  Vol.Spread(Long, NTFS_ATTR_DATA, u"", {100, 101, 102, 103, 104, 105}, InClusters);
  Vol.Spread(Many, NTFS_ATTR_INDEX_ALLOCATION, u"$I30", {106});

  FileOptions Holes;
  Holes.Form = DataForm::NonResident;
  Holes.Attributes = kSparseFileAttribute;
  UINT64 Sparse = Vol.AddFile(Vol.Root(), u"holes.bin", Filler(6 * ClusterSize, 8), Holes);
  Vol.RecordAt(Sparse).Find(NTFS_ATTR_DATA)->Runs = {{0, 2, true}, {kSpareLcn, 2}, {0, 2, true}};
  Holes.Attributes |= NTFS_FILE_ATTR_REPARSE;
  UINT64 Placeholder = Vol.AddFile(Vol.Root(), u"placeholder", Filler(2 * ClusterSize, 9), Holes);
  Vol.RecordAt(Placeholder).Find(NTFS_ATTR_DATA)->Runs = {{0, 2, true}};
  std::vector<UINT8> Reparse(kReparseHeader, 0);
  Put32(Reparse, 0, kCompactOsTag);
  Vol.RecordAt(Placeholder).Attributes.push_back(Resident(NTFS_ATTR_REPARSE_POINT, Reparse));
  return Vol.Build();
}

// A volume of 512-byte clusters holding a compressed file whose units are
// compressed text, stored bytes, a hole, and a compressed unit the data
// end in, the rest of the file's units a hole: units of 8 KiB, so the walk
// reads across several.
std::vector<UINT8> WithCompressedFile() {
  constexpr UINT32 ClusterSize = 512;
  constexpr UINT32 UnitBytes = kUnitClusters * ClusterSize;
  NtfsFixture Vol(Geometry{512, 1});
  Populate(Vol, ClusterSize, 6);
  std::vector<UINT8> Text;
  for (int Line = 0; Text.size() < UnitBytes; Line++) {
    std::string Piece = "compressed line " + std::to_string(Line) + "\n";
    Text.insert(Text.end(), Piece.begin(), Piece.end());
  }
  Text.resize(UnitBytes);
  std::vector<UINT8> Tail(Text.begin(), Text.begin() + 3000);
  std::vector<UINT8> Contents;
  std::vector<RunSpec> Runs;
  UINT64 Lcn = kCompressedLcn;
  auto AddUnit = [&](const std::vector<UINT8> &Stored, bool Plain) {
    UINT32 Clusters = Plain ? kUnitClusters : static_cast<UINT32>((Stored.size() + ClusterSize - 1) / ClusterSize);
    Runs.push_back({Lcn, Clusters});
    if (Clusters < kUnitClusters) {
      Runs.push_back({0, kUnitClusters - Clusters, true});
    }
    Lcn += Clusters;
    std::vector<UINT8> Unit = Stored;
    Unit.resize(UnitBytes, 0);
    Contents.insert(Contents.end(), Unit.begin(), Unit.end());
  };
  AddUnit(lznt1test::CompressUnit(Text), false);
  AddUnit(Filler(UnitBytes, 11), true);
  Runs.push_back({0, kUnitClusters, true});
  Contents.resize(Contents.size() + UnitBytes, 0);
  AddUnit(lznt1test::CompressUnit(Tail), false);
  Runs.push_back({0, kUnitClusters, true});

  FileOptions Options;
  Options.Form = DataForm::NonResident;
  Options.Attributes = NTFS_FILE_ATTR_COMPRESSED;
  UINT64 Number = Vol.AddFile(Vol.Root(), u"compressed.txt", Contents, Options);
  Attribute *Data = Vol.RecordAt(Number).Find(NTFS_ATTR_DATA);
  Data->Flags = NTFS_ATTR_FLAG_COMPRESSED;
  Data->CompressionUnit = NTFS_COMPRESSION_UNIT_SHIFT;
  Data->Runs = Runs;
  Data->RealSize = 3ull * UnitBytes + Tail.size();
  return Vol.Build();
}

// Compact OS files in two algorithms, their chunks stored plainly or (when
// the seed maker has the WIM library) compressed, and links of every kind:
// to a file, to a directory, a loop, an absolute one, a Windows relative
// link and a junction.
std::vector<UINT8> WithReparsePoints() {
  NtfsFixture Vol(Geometry{512, 2});
  std::vector<UINT8> Text;
  for (size_t I = 0; Text.size() < 3 * 8192 + 100; I++) {
    Text.push_back(static_cast<UINT8>("compact files boot "[I % 19]));
  }
  AddWofFile(Vol, Vol.Root(), u"xpress8k.txt", NTFS_WOF_XPRESS8K, Text.size(),
             MakeWofStream(NTFS_WOF_XPRESS8K, Text).Bytes);
  AddWofFile(Vol, Vol.Root(), u"lzx.txt", NTFS_WOF_LZX, Text.size(), MakeWofStream(NTFS_WOF_LZX, Text).Bytes);
  UINT64 Boot = Vol.AddDirectory(Vol.Root(), u"boot");
  Vol.AddFile(Boot, u"loader.efi", Filler(3000, 11));
  AddInterixLink(Vol, Vol.Root(), u"loader", u"boot/loader.efi");
  AddInterixLink(Vol, Vol.Root(), u"boot-link", u"boot");
  AddInterixLink(Vol, Vol.Root(), u"loop", u"loop");
  AddInterixLink(Vol, Boot, u"absolute", u"/boot/loader.efi");
  AddReparseLink(Vol, Vol.Root(), u"windows-link", NTFS_REPARSE_TAG_SYMLINK, u"boot\\loader.efi", true);
  AddReparseLink(Vol, Vol.Root(), u"junction", NTFS_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\boot", false, true);
  return Vol.Build();
}

struct SeedVolume {
  const char *Name;
  Geometry Geo;
  int ManyEntries = 6;
};

std::vector<SeedVolume> SeedVolumes() {
  std::vector<SeedVolume> Volumes = {
      {"c4096", Geometry{512, 8}},
      {"c512", Geometry{512, 1}},
      {"c2048-r4096", Geometry{512, 4}},
      {"s4096", Geometry{4096, 1}},
      {"mft-fragments", Geometry{512, 8}},
      {"no-system-entries", Geometry{512, 2}},
  };
  Volumes[2].Geo.RecordSize = 4096;
  Volumes[4].Geo.MftRuns = {{40, 8}, {30, 8}, {60, 16}};
  Volumes[5].Geo.SystemEntries = false;
  Volumes[5].Geo.IndexBlockSize = 1024;
  Volumes[5].ManyEntries = kEntriesForBlocks;
  // Enough entries for an index of three levels: the root, one INDX node
  // of separators and the leaves, for the descent and the cursor to walk.
  Volumes[1].ManyEntries = kEntriesForThreeLevels;
  return Volumes;
}

// Copies of the first volume that ask the fuzzer for a fault (see
// VolumeWalk.cpp): which one, and when.
struct FaultSeed {
  const char *Name;
  UINT8 Kind;
  UINT16 Nth;
  UINT8 SwapSectorsPerCluster = 0;
};

const FaultSeed kFaultSeeds[] = {
    {"fault-device-error", 1, 6},  {"fault-media-changed", 2, 9}, {"fault-no-media", 3, 14},
    {"fault-allocation", 4, 5},    {"fault-removable", 0x80, 0},  {"fault-removable-lost", 0x83, 3},
    {"swap-larger-clusters", 0x85, 0, 16}, {"swap-smaller-clusters", 5, 0, 1},
};
constexpr size_t kFaultField = 0x1F0;

bool WriteSyntheticSeeds(const std::string &OutDir) {
  std::vector<UINT8> First;
  for (const SeedVolume &Seed : SeedVolumes()) {
    NtfsFixture Vol(Seed.Geo);
    Populate(Vol, UINT32(Seed.Geo.BytesPerSector) * Seed.Geo.SectorsPerCluster, Seed.ManyEntries);
    std::vector<UINT8> Image = WithoutTrailingZeros(Vol.Build());
    if (!Write(OutDir + "/" + Seed.Name + ".img", Image)) {
      return false;
    }
    if (First.empty()) {
      First = Image;
    }
  }
  if (!Write(OutDir + "/nonresident-bitmap.img", WithoutTrailingZeros(WithNonResidentBitmap(Geometry{512, 2}))) ||
      !Write(OutDir + "/attribute-lists.img", WithoutTrailingZeros(WithAttributeLists())) ||
      !Write(OutDir + "/compressed.img", WithoutTrailingZeros(WithCompressedFile())) ||
      !Write(OutDir + "/reparse-points.img", WithoutTrailingZeros(WithReparsePoints()))) {
    return false;
  }
  NtfsFixture Hostile;
  AddHostileTree(Hostile);
  if (!Write(OutDir + "/hostile.img", WithoutTrailingZeros(Hostile.Build()))) {
    return false;
  }
  for (const FaultSeed &Fault : kFaultSeeds) {
    std::vector<UINT8> Image = First;
    Image[kFaultField] = 'K';
    Image[kFaultField + 1] = 'F';
    Image[kFaultField + 2] = Fault.Kind;
    Put16(Image, kFaultField + 4, Fault.Nth);
    Image[kFaultField + 6] = Fault.SwapSectorsPerCluster;
    if (!Write(OutDir + "/" + Fault.Name + ".img", Image)) {
      return false;
    }
  }
  return true;
}

// Where the metadata of an image ends: the end of the farthest read the
// driver makes to mount it and list its root. 0 when the driver does not
// list it. The first sector tells the disk's block size.
UINT64 MetadataEnd(const std::string &Path) {
  std::vector<UINT8> Sector(kBootSectorBytes, 0);
  std::ifstream In(Path, std::ios::binary);
  In.read(reinterpret_cast<char *>(Sector.data()), kBootSectorBytes);
  sim::DiskOptions Options;
  Options.BlockSize = Get16(Sector, kBytesPerSectorField);

  sim::Firmware Fw;
  sim::Disk *Disk = Fw.LoadDriver() == EFI_SUCCESS ? Fw.AddFileDisk(Path, Options) : nullptr;
  if (Disk == nullptr || Fw.Connect(Disk->Handle()) != EFI_SUCCESS) {
    return 0;
  }
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Fw.FindProtocol(Disk->Handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EFI_FILE_PROTOCOL *Root = nullptr;
  UINT64 End = 0;
  if (Fs != nullptr && Fs->OpenVolume(Fs, &Root) == EFI_SUCCESS) {
    std::vector<UINT8> Info(kInfoBytes);
    UINTN Size = Info.size();
    while (Root->Read(Root, &Size, Info.data()) == EFI_SUCCESS && Size != 0) {
      Size = Info.size();
    }
    Root->Close(Root);
    for (const sim::ReadRecord &Read : Disk->ReadLog()) {
      End = std::max<UINT64>(End, Read.Offset + Read.Size);
    }
  }
  Fw.Disconnect(Disk->Handle());
  return End;
}

// Each image is cut where its root listing's metadata ends; images whose
// metadata lies farther than Bytes are left out, as too large to fuzz well.
bool WriteImageSeeds(const std::string &OutDir, const std::string &ImageDir, UINT64 Bytes) {
  DIR *Directory = opendir(ImageDir.c_str());
  if (Directory == nullptr) {
    return true;  // no test volumes made in this build tree
  }
  bool Ok = true;
  while (dirent *Item = readdir(Directory)) {
    std::string Name = Item->d_name;
    if (Name.size() < 4 || Name.compare(Name.size() - 4, 4, ".img") != 0) {
      continue;
    }
    std::string Path = ImageDir + "/" + Name;
    UINT64 End = MetadataEnd(Path);
    if (End == 0 || End > Bytes) {
      std::fprintf(stderr, "make-fuzz-seeds: %s left out (metadata ends at %llu)\n", Name.c_str(),
                   static_cast<unsigned long long>(End));
      continue;
    }
    std::ifstream In(Path, std::ios::binary);
    std::vector<UINT8> Head(End);
    In.read(reinterpret_cast<char *>(Head.data()), static_cast<std::streamsize>(End));
    Head.resize(static_cast<size_t>(In.gcount()));
    Ok = Ok && Write(OutDir + "/image-" + Name, WithoutTrailingZeros(std::move(Head)));
  }
  closedir(Directory);
  return Ok;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2 || Argc > 4) {
    std::fprintf(stderr, "usage: make-fuzz-seeds OUTDIR [IMAGEDIR [BYTES]]\n");
    return 2;
  }
  bool Ok = WriteSyntheticSeeds(Argv[1]);
  if (Ok && Argc >= 3) {
    UINT64 Bytes = Argc == 4 ? std::strtoull(Argv[3], nullptr, 0) : kDefaultImageBytes;
    Ok = WriteImageSeeds(Argv[1], Argv[2], Bytes);
  }
  return Ok ? 0 : 1;
}
