// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// make-hostile-volume IMAGE
//
// Writes the crafted volume of tests/support/HostileVolume.h to IMAGE and,
// beside it, IMAGE's manifest (the format scripts/make-test-images.sh
// describes) of its ordinary tree: what a firmware client must list, copy
// and read back, while the crafted entries must lead it nowhere.

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HostileVolume.h"
#include "Manifest.h"

namespace {

using namespace ntfsfix;

// $FILE_NAME value fields: what an index key of the name holds.
constexpr size_t kCreationTime = 0x08;
constexpr size_t kModificationTime = 0x10;
constexpr size_t kAccessTime = 0x20;
constexpr size_t kAllocatedSize = 0x28;
constexpr size_t kRealSize = 0x30;
constexpr size_t kAttributes = 0x38;

// One manifest line for record Record shown at Path, its listed facts taken
// from the record's $FILE_NAME, which every index key of it copies.
std::string Line(NtfsFixture &Vol, bool Directory, UINT64 Record, const std::vector<UINT8> &Contents,
                 const std::string &Path) {
  const std::vector<UINT8> &Name = Vol.RecordAt(Record).Find(NTFS_ATTR_FILE_NAME)->Value;
  char Text[512];
  std::snprintf(Text, sizeof(Text), "%s\t%" PRIu64 "\t%zu\t%" PRIu64 "\t%" PRIu64 "\t%X\t%" PRIu64 "\t%" PRIu64
                "\t%" PRIu64 "\t%s\t",
                Directory ? "d" : "f", Record, Directory ? 0 : Contents.size(),
                Directory ? 0 : Get64(Name, kRealSize), Directory ? 0 : Get64(Name, kAllocatedSize),
                Get32(Name, kAttributes), Get64(Name, kCreationTime), Get64(Name, kModificationTime),
                Get64(Name, kAccessTime), Directory ? "-" : image::Sha256Hex(Contents).c_str());
  return Text + Path + "\n";
}

bool Write(const std::string &Path, const void *Data, size_t Size) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(static_cast<const char *>(Data), static_cast<std::streamsize>(Size));
  if (!Out) {
    std::fprintf(stderr, "make-hostile-volume: cannot write %s\n", Path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: make-hostile-volume IMAGE\n");
    return 2;
  }
  std::string Image = Argv[1];
  std::string Manifest = Image.substr(0, Image.rfind('.')) + ".manifest";

  NtfsFixture Vol;
  HostileTree Tree = AddHostileTree(Vol);
  std::vector<UINT8> Bytes = Vol.Build();

  std::string Text = "#korrin-manifest 1\n";
  Text += "volume\t" + sim::ToUtf8(HostileLabel) + "\t" + std::to_string(Vol.ClusterSize()) + "\t" +
          std::to_string(Vol.Geo().BytesPerSector) + "\t" + std::to_string(Vol.RecordSize()) + "\n";
  Text += Line(Vol, true, Vol.Root(), {}, "/");
  std::map<std::string, std::string> ByPath;
  for (const HostileItem &Item : Tree.Ordinary) {
    std::string Path = "/" + sim::ToUtf8(Item.Path);
    ByPath[Path] = Line(Vol, Item.Directory, Item.Record, Item.Contents, Path);
  }
  for (const auto &Entry : ByPath) {
    Text += Entry.second;
  }
  return Write(Image, Bytes.data(), Bytes.size()) && Write(Manifest, Text.data(), Text.size()) ? 0 : 1;
}
