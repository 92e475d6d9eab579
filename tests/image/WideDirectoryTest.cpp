// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The wide volume: directories of 10 to 100,000 entries whose names carry
// letters outside ASCII. Each listing holds the names of the manifest and of
// ntfs-3g's own listing (which goes by index blocks), in the collation
// order of the volume's $UpCase table; names open in other letter cases, folded by
// the volume's $UpCase table; names between existing ones are not found;
// and a listing's memory does not grow with the entries it has returned.

#include "ImageTest.h"

#include <stdio.h>

#include <algorithm>
#include <set>

namespace {

const char *const kDirectories[] = {"/w10", "/w1000", "/w10000", "/w100000"};
// Under the sanitizers every name of the largest directory in three cases
// costs a minute; a sample of it is opened instead.
constexpr size_t kLargestDirectorySample = 7;

class WideDirectoryTest : public ImageTest {
protected:
  void SetUp() override {
    if (!image::LoadManifest(std::string(KORRIN_IMAGE_DIR) + "/wide", "wide", &M)) {
      GTEST_SKIP() << "no wide volume (it needs the ntfs-3g mount)";
    }
    Root = AttachRoot(M, &Fs);
    ASSERT_NE(Root, nullptr);
  }

  void TearDown() override {
    if (Root != nullptr) {
      Close(Root);
      Detach();
    }
    ImageTest::TearDown();
  }

  // The volume's $UpCase table, read through the driver.
  std::vector<char16_t> UpCaseTable() {
    EFI_FILE_PROTOCOL *File = Open(Root, u"$UpCase");
    std::vector<uint8_t> Bytes = File != nullptr ? Read(File, NTFS_UPCASE_BYTES) : std::vector<uint8_t>();
    Close(File);
    std::vector<char16_t> Table(NTFS_UPCASE_UNITS);
    EXPECT_EQ(Bytes.size(), NTFS_UPCASE_BYTES);
    for (size_t Unit = 0; Unit < Table.size() && 2 * Unit + 1 < Bytes.size(); Unit++) {
      Table[Unit] = static_cast<char16_t>(Bytes[2 * Unit] | Bytes[2 * Unit + 1] << 8);
    }
    return Table;
  }

  image::Manifest M;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
};

// ntfsls's names of Directory, in its order (none when it cannot be run).
std::vector<std::string> Ntfsls(const std::string &Image, const std::string &Directory) {
  std::vector<std::string> Names;
  std::string Command = "LC_ALL=C.UTF-8 ntfsls -p '" + Directory + "' '" + Image + "' 2>/dev/null";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return Names;
  }
  char Line[2048];
  while (fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::string Name = Line;
    Name.erase(Name.find_last_not_of('\n') + 1);
    if (Name != "." && Name != "..") {  // ntfsls adds them; the index has no such entries
      Names.push_back(Name);
    }
  }
  pclose(Pipe);
  return Names;
}

// The filename collation: units folded by the table, then the length.
bool Before(const std::vector<char16_t> &Upper, const std::u16string &A, const std::u16string &B) {
  for (size_t I = 0; I < A.size() && I < B.size(); I++) {
    if (Upper[A[I]] != Upper[B[I]]) {
      return Upper[A[I]] < Upper[B[I]];
    }
  }
  return A.size() < B.size();
}

TEST_F(WideDirectoryTest, ListingsEqualTheManifestAndNtfslsInCollationOrder) {
  std::vector<char16_t> Upper = UpCaseTable();
  for (const char *Path : kDirectories) {
    SCOPED_TRACE(Path);
    EFI_FILE_PROTOCOL *Dir = Open(Root, image::DriverPath(Path));
    ASSERT_NE(Dir, nullptr);
    std::vector<std::string> Ours;
    for (const ListedFile &Listed : List(Dir)) {
      Ours.push_back(Listed.Name);
    }
    Close(Dir);
    std::multiset<std::string> Expected;
    for (const image::Entry *Child : M.Children(Path)) {
      Expected.insert(Child->Name());
    }
    EXPECT_EQ(std::multiset<std::string>(Ours.begin(), Ours.end()), Expected);
    std::vector<std::string> Theirs = Ntfsls(M.ImagePath, Path);
    if (!Theirs.empty()) {
      EXPECT_TRUE(std::multiset<std::string>(Theirs.begin(), Theirs.end()) == Expected) << "ntfsls lists other names";
    }
    for (size_t I = 1; I < Ours.size(); I++) {
      if (!Before(Upper, sim::ToUtf16(Ours[I - 1]), sim::ToUtf16(Ours[I]))) {
        ADD_FAILURE() << Ours[I - 1] << " is listed before " << Ours[I];
        break;
      }
    }
  }
}

TEST_F(WideDirectoryTest, NamesOpenInEveryLetterCaseAndNamesBetweenThemDoNot) {
  std::vector<char16_t> Upper = UpCaseTable();
  std::vector<char16_t> Lower(Upper.size());
  for (size_t Unit = 0; Unit < Upper.size(); Unit++) {
    Lower[Unit] = static_cast<char16_t>(Unit);
  }
  for (size_t Unit = Upper.size(); Unit-- > 0;) {
    if (Upper[Unit] != Unit) {
      Lower[Upper[Unit]] = static_cast<char16_t>(Unit);
    }
  }
  size_t Folded = 0;
  for (const char *Path : kDirectories) {
    SCOPED_TRACE(Path);
    EFI_FILE_PROTOCOL *Dir = Open(Root, image::DriverPath(Path));
    ASSERT_NE(Dir, nullptr);
    std::vector<const image::Entry *> Children = M.Children(Path);
    std::set<std::u16string> Present;
    for (const image::Entry *Child : Children) {
      Present.insert(sim::ToUtf16(Child->Name()));
    }
    size_t Step = Children.size() >= 100000 ? kLargestDirectorySample : 1;
    for (size_t I = 0; I < Children.size(); I += Step) {
      const image::Entry &Child = *Children[I];
      std::u16string Name = sim::ToUtf16(Child.Name());
      std::u16string Up = Name, Down = Name, Mixed = Name;
      for (size_t K = 0; K < Name.size(); K++) {
        Up[K] = Upper[Name[K]];
        Down[K] = Lower[Up[K]];
        Mixed[K] = K % 2 == 0 ? Up[K] : Down[K];
        Folded += Up[K] != Name[K] && Name[K] > 0x7F ? 1 : 0;
      }
      for (const std::u16string &Variant : {Name, Up, Down, Mixed}) {
        EFI_FILE_PROTOCOL *File = Open(Dir, Variant);
        if (File != nullptr) {
          EXPECT_EQ(RecordOf(File), Child.Record) << Child.Path;
          Close(File);
        }
      }
      for (const std::u16string &Between : {Name + u"!", Name.substr(0, Name.size() - 1)}) {
        if (Present.count(Between) == 0) {
          Close(Open(Dir, Between, EFI_NOT_FOUND));
        }
      }
    }
    Close(Dir);
  }
  EXPECT_GT(Folded, 0u) << "no name carried a letter outside ASCII that the table folds";
}

// Live pool memory while the largest directory is listed stays what it was
// after its first entries.
TEST_F(WideDirectoryTest, ListingMemoryDoesNotGrowWithTheEntriesListed) {
  auto LiveBytes = [&] {
    size_t Bytes = 0;
    for (const auto &Block : Fw.LiveBlocks()) {
      Bytes += Block.Size;
    }
    return Bytes;
  };
  EFI_FILE_PROTOCOL *Dir = Open(Root, u"w100000");
  ASSERT_NE(Dir, nullptr);
  size_t Listed = List(Dir, 100).size();
  size_t Early = LiveBytes();
  Listed += List(Dir, 60000).size();
  EXPECT_EQ(LiveBytes(), Early);
  Listed += List(Dir).size();
  EXPECT_EQ(Listed, 100000u);
  EXPECT_LT(LiveBytes(), Early) << "the listing's memory went back at its end";
  Close(Dir);
}

}  // namespace
