// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// make-fuzz-seeds OUTDIR [IMAGEDIR [BYTES]]
//
// Writes the fuzzer's starting corpus: small synthetic volumes that between
// them reach every metadata form the driver reads (resident and placed data,
// fragmented and sparse runs, a fragmented $MFT, index roots and INDX
// blocks, several sector, cluster and record sizes, a label, DOS names).
// With IMAGEDIR, the first BYTES (default 2 MiB) of every IMAGEDIR/*.img
// are written too: real volumes, cut to where their metadata begins.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "NtfsFixture.h"

namespace {

using namespace ntfsfix;

constexpr size_t kDefaultImageBytes = 2 * 1024 * 1024;
constexpr UINT32 kSparseFileAttribute = NTFS_FILE_ATTR_SPARSE;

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

// A tree with one of each kind of file and a directory large enough for
// INDX blocks.
void Populate(NtfsFixture &Vol, UINT32 ClusterSize) {
  Vol.SetLabel(u"SEED");
  Vol.AddFile(Vol.Root(), u"small.txt", Filler(40, 1));
  FileOptions Placed;
  Placed.Form = DataForm::NonResident;
  Vol.AddFile(Vol.Root(), u"placed.bin", Filler(3 * ClusterSize + 100, 2), Placed);
  FileOptions Fragmented;
  Fragmented.Fragments = 3;
  Vol.AddFile(Vol.Root(), u"fragments.bin", Filler(5 * ClusterSize, 3), Fragmented);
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
  for (int I = 0; I < 40; I++) {
    Vol.AddFile(Many, u"entry-" + std::u16string(1, char16_t(u'a' + I % 26)) + char16_t(u'0' + I / 26),
                Filler(I * 7, static_cast<UINT8>(I)));
  }
}

struct SeedVolume {
  const char *Name;
  Geometry Geo;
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
  return Volumes;
}

bool WriteSyntheticSeeds(const std::string &OutDir) {
  for (const SeedVolume &Seed : SeedVolumes()) {
    NtfsFixture Vol(Seed.Geo);
    Populate(Vol, UINT32(Seed.Geo.BytesPerSector) * Seed.Geo.SectorsPerCluster);
    if (!Write(OutDir + "/" + Seed.Name + ".img", Vol.Build())) {
      return false;
    }
  }
  return true;
}

bool WriteImageSeeds(const std::string &OutDir, const std::string &ImageDir, size_t Bytes) {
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
    std::ifstream In(ImageDir + "/" + Name, std::ios::binary);
    std::vector<UINT8> Head(Bytes);
    In.read(reinterpret_cast<char *>(Head.data()), static_cast<std::streamsize>(Bytes));
    Head.resize(static_cast<size_t>(In.gcount()));
    Ok = Ok && Write(OutDir + "/image-" + Name, Head);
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
    size_t Bytes = Argc == 4 ? std::strtoull(Argv[3], nullptr, 0) : kDefaultImageBytes;
    Ok = WriteImageSeeds(Argv[1], Argv[2], Bytes);
  }
  return Ok ? 0 : 1;
}
