// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HostileVolume.h"

namespace ntfsfix {

namespace {

std::vector<UINT8> Text(const std::string &Line) { return std::vector<UINT8>(Line.begin(), Line.end()); }

std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(Seed + I * 31 + (I >> 9));
  }
  return Bytes;
}

// Enough files for several INDX blocks, so crafted entries also lie in blocks.
constexpr int ManyFiles = 40;
constexpr size_t LeafBytes = 10000;

}  // namespace

HostileTree AddHostileTree(NtfsFixture &Vol) {
  HostileTree Tree;
  auto File = [&](UINT64 Parent, const std::u16string &Path, std::vector<UINT8> Contents, FileOptions Options = {}) {
    UINT64 Record = Vol.AddFile(Parent, Path.substr(Path.rfind(u'/') + 1), Contents, Options);
    Tree.Ordinary.push_back({Path, Record, false, Contents});
    return Record;
  };
  auto Directory = [&](UINT64 Parent, const std::u16string &Path, DirOptions Options = {}) {
    UINT64 Record = Vol.AddDirectory(Parent, Path.substr(Path.rfind(u'/') + 1), Options);
    Tree.Ordinary.push_back({Path, Record, true, {}});
    return Record;
  };
  auto Crafted = [&](UINT64 Parent, const std::u16string &Path, const std::u16string &Name, UINT64 Target) {
    Vol.AddIndexEntry(Parent, Name, Target);
    Tree.Crafted.push_back({Path, Name, Target});
  };

  Vol.SetLabel(HostileLabel);
  UINT64 Root = Vol.Root();
  std::vector<UINT8> ReadmeText = Text("Every listed name here leads somewhere new.\r\n");
  UINT64 Readme = File(Root, u"readme.txt", ReadmeText);
  UINT64 Sub = Directory(Root, u"sub");
  File(Sub, u"sub/inner.txt", Text("inner\r\n"));
  UINT64 Deeper = Directory(Sub, u"sub/deeper");
  FileOptions Placed;
  Placed.Form = DataForm::NonResident;
  File(Deeper, u"sub/deeper/leaf.bin", Pattern(LeafBytes, 7), Placed);
  UINT64 Other = Directory(Root, u"other");
  File(Other, u"other/note.txt", Text("other\r\n"));
  DirOptions Blocks;
  Blocks.Form = IndexForm::Blocks;
  UINT64 Many = Directory(Root, u"many", Blocks);
  for (int I = 0; I < ManyFiles; I++) {
    std::string Digits = std::to_string(1000 + I).substr(1);
    File(Many, u"many/file-" + std::u16string(Digits.begin(), Digits.end()), Pattern(I + 1, static_cast<UINT8>(I)));
  }

  // A second name of a file: listed and read like the first.
  Vol.AddIndexEntry(Deeper, u"link.txt", Readme);
  Tree.Ordinary.push_back({u"sub/deeper/link.txt", Readme, false, ReadmeText});

  // Names no path can hold, each naming a directory that is not above it,
  // so only the name keeps it out.
  Crafted(Root, u"", u"", Other);
  Crafted(Sub, u"sub", u".", Other);
  Crafted(Sub, u"sub", u"..", Other);
  Crafted(Deeper, u"sub/deeper", u"..\\sub", Other);
  Crafted(Deeper, u"sub/deeper", u"x/..", Other);
  Crafted(Deeper, u"sub/deeper", std::u16string(1, u'\0') + u"x", Other);
  // Ordinary names for the directory itself or one above it.
  Crafted(Sub, u"sub", u"again", Sub);
  Crafted(Deeper, u"sub/deeper", u"up", Sub);
  Crafted(Deeper, u"sub/deeper", u"top", Root);
  Crafted(Many, u"many", u"all", Root);
  Crafted(Many, u"many", u"loop", Many);
  // The root's own "." entry, as every NTFS root has it.
  Tree.Crafted.push_back({u"", u".", Root});
  return Tree;
}

}  // namespace ntfsfix
