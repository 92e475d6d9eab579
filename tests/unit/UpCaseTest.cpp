// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Names folded and ordered by the volume's own $UpCase table, and the
// ASCII folding of a volume whose table cannot be used.

#include <algorithm>

#include "DirTestSupport.h"

using namespace dirtest;

namespace {

constexpr char16_t kSmallAUmlaut = u'\u00E4';
constexpr char16_t kCapitalAUmlaut = u'\u00C4';
constexpr char16_t kSmallEAcute = u'\u00E9';
constexpr char16_t kCapitalEAcute = u'\u00C9';

// Folds a to z and the one non-ASCII pair a-umlaut.
std::vector<char16_t> TableFoldingAUmlaut() {
  std::vector<char16_t> Table(NTFS_UPCASE_UNITS);
  for (UINT32 Unit = 0; Unit < NTFS_UPCASE_UNITS; Unit++) {
    Table[Unit] = static_cast<char16_t>(Unit >= u'a' && Unit <= u'z' ? Unit - 0x20 : Unit);
  }
  Table[kSmallAUmlaut] = kCapitalAUmlaut;
  return Table;
}

TEST(UpCase, CollationComparesFoldedUnitsAsUnsignedThenLength) {
  NTFS_VOLUME Volume = {};
  std::vector<UINT16> Table(NTFS_UPCASE_UNITS);
  for (UINT32 Unit = 0; Unit < NTFS_UPCASE_UNITS; Unit++) {
    Table[Unit] = static_cast<UINT16>(Unit);
  }
  Table[kSmallAUmlaut] = kCapitalAUmlaut;
  struct Case {
    const char16_t *A;
    const char16_t *B;
    bool WithTable;
    int Order;
  } Cases[] = {
      {u"abc", u"ABC", false, 0},        {u"abc", u"abd", false, -1},
      {u"ab", u"abc", false, -1},        {u"b", u"abc", false, 1},
      {u"_", u"a", false, 1},            // 0x5F sorts after the folded 0x41
      {u"\uFFFF", u"a", false, 1},       // unsigned: the highest unit sorts last
      {u"\u00E4", u"\u00C4", false, 1},  // no table: only ASCII folds
      {u"\u00E4", u"\u00C4", true, 0},   {u"\u00E4x", u"\u00C4", true, 1},
      {u"a", u"\u00E4", true, -1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(sim::ToUtf8(C.A) + " vs " + sim::ToUtf8(C.B));
    Volume.UpCase = C.WithTable ? Table.data() : nullptr;
    std::u16string A = C.A;
    std::u16string B = C.B;
    INT32 Order = NtfsCompareNames(&Volume, reinterpret_cast<const CHAR16 *>(A.c_str()), static_cast<UINT32>(A.size()),
                                   reinterpret_cast<const CHAR16 *>(B.c_str()), static_cast<UINT32>(B.size()));
    EXPECT_EQ(Order < 0 ? -1 : (Order > 0 ? 1 : 0), C.Order);
    EXPECT_EQ(NtfsNamesMatch(&Volume, reinterpret_cast<const CHAR16 *>(A.c_str()),
                             reinterpret_cast<const CHAR16 *>(B.c_str())) != 0,
              C.Order == 0);
  }
  // A table may fold a unit to 0; a name still ends only at its terminator.
  Table[u'x'] = 0;
  Volume.UpCase = Table.data();
  EXPECT_FALSE(NtfsNamesMatch(&Volume, reinterpret_cast<const CHAR16 *>(u"ax"), reinterpret_cast<const CHAR16 *>(u"a")));
}

class UpCaseTest : public DirTest {};

TEST_F(UpCaseTest, NamesFoldByTheVolumesTable) {
  NtfsFixture Vol;
  Vol.SetUpCase(TableFoldingAUmlaut());
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d", InBlocks());
  std::vector<std::u16string> Names = AddFiles(Vol, D, u"f", 150);
  Vol.AddFile(D, std::u16string(1, kSmallAUmlaut) + u".txt", {1});
  Vol.AddFile(D, std::u16string(1, kSmallEAcute) + u".txt", {2});
  Mount(Vol.Build());

  struct Case {
    std::u16string Path;
    EFI_STATUS Status;
  } Cases[] = {
      {u"d\\" + std::u16string(1, kCapitalAUmlaut) + u".TXT", EFI_SUCCESS},
      {u"D\\" + std::u16string(1, kSmallAUmlaut) + u".Txt", EFI_SUCCESS},
      {u"d\\" + std::u16string(1, kCapitalEAcute) + u".txt", EFI_NOT_FOUND},  // the table does not fold it
      {u"d\\" + std::u16string(1, kSmallEAcute) + u".TXT", EFI_SUCCESS},
      {u"d\\F149", EFI_SUCCESS},
      {u"d\\f_149", EFI_NOT_FOUND},  // non-letters never fold
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(sim::ToUtf8(C.Path.c_str()));
    EXPECT_EQ(Open(C.Path), C.Status);
  }
  EXPECT_NE(+Volume()->UpCase, nullptr);
  EXPECT_EQ(+Volume()->UpCaseUnusable, 0);
}

TEST_F(UpCaseTest, UnusableTableFoldsAsciiOnlyAndTheMountSucceeds) {
  struct Case {
    const char *What;
    std::function<void(NtfsFixture &)> Damage;
  } Cases[] = {
      {"short table", [](NtfsFixture &Vol) { Vol.RecordAt(10).Find(NTFS_ATTR_DATA)->Value.resize(4096); }},
      {"no $DATA", [](NtfsFixture &Vol) { Vol.RecordAt(10).Attributes.pop_back(); }},
      {"record not in use", [](NtfsFixture &Vol) { Vol.RecordAt(10).Patch = [](std::vector<UINT8> &R) { R[0] = 'X'; }; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NtfsFixture Vol;
    Vol.SetUpCase(TableFoldingAUmlaut());
    UINT64 D = Vol.AddDirectory(Vol.Root(), u"d");
    Vol.AddFile(D, std::u16string(1, kSmallAUmlaut) + u"b.txt", {1});
    C.Damage(Vol);
    Mount(Vol.Build());
    EXPECT_EQ(Open(u"d\\" + std::u16string(1, kCapitalAUmlaut) + u"B.TXT"), EFI_NOT_FOUND);
    EXPECT_EQ(Open(u"d\\" + std::u16string(1, kSmallAUmlaut) + u"B.TXT"), EFI_SUCCESS);
    EXPECT_EQ(+Volume()->UpCase, nullptr);
    EXPECT_EQ(+Volume()->UpCaseUnusable, 1);
    Unmount();
  }
}

// A table that would fold path syntax, or ASCII other than a to z, is
// damaged (zeroed clusters give the all-zero table): the mount folds a to z
// only. Without the check a one-letter name folded onto '.' would open its
// own directory, and under the all-zero table every name of a length would
// be every other.
TEST_F(UpCaseTest, DamagedTableIsSetAsideForAsciiFolding) {
  struct Case {
    const char *What;
    std::function<void(std::vector<char16_t> &)> Damage;
  } Cases[] = {
      {"all zero", [](std::vector<char16_t> &T) { std::fill(T.begin(), T.end(), 0); }},
      {"a letter folded onto '.'", [](std::vector<char16_t> &T) { T[u'q'] = u'.'; }},
      {"a digit changed", [](std::vector<char16_t> &T) { T[u'1'] = u'2'; }},
      {"a capital changed", [](std::vector<char16_t> &T) { T[u'Q'] = u'q'; }},
      {"a unit folded onto '\\'", [](std::vector<char16_t> &T) { T[0x2216] = u'\\'; }},
      {"a unit folded onto '/'", [](std::vector<char16_t> &T) { T[0x2215] = u'/'; }},
      {"a unit folded onto 0", [](std::vector<char16_t> &T) { T[0x3000] = 0; }},
      {"the first unit past ASCII folded onto '/'", [](std::vector<char16_t> &T) { T[0x80] = u'/'; }},
      {"the last unit folded onto '.'", [](std::vector<char16_t> &T) { T[0xFFFF] = u'.'; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NtfsFixture Vol;
    std::vector<char16_t> Table = TableFoldingAUmlaut();
    C.Damage(Table);
    // The indexes are sorted as a to z fold, which is all a damaged table
    // can be trusted with.
    Vol.SetUpCase(TableFoldingAUmlaut());
    UINT64 Q = Vol.AddDirectory(Vol.Root(), u"q");
    UINT64 Inner = Vol.AddFile(Q, u"inner.txt", {1});
    UINT64 Ab = Vol.AddDirectory(Vol.Root(), u"ab");
    Vol.AddFile(Vol.Root(), u"zzzzzzzz", {2});
    Vol.AddFile(Vol.Root(), u"12", {3});
    std::vector<UINT8> Image = Vol.Build();
    std::vector<UINT8> Bytes;
    for (size_t I = 0; I < Table.size(); I++) {
      Put16(Bytes, 2 * I, Table[I]);
    }
    const RunSpec &Run = Vol.RecordAt(NTFS_UPCASE_RECORD).Find(NTFS_ATTR_DATA)->Runs.at(0);
    std::copy(Bytes.begin(), Bytes.end(), Image.begin() + Vol.ClusterOffset(Run.Lcn));
    Mount(Image);

    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(Open(u"q", &Handle), EFI_SUCCESS);
    EXPECT_EQ(RecordOf(NodeOf(Handle)), Q);
    std::vector<std::u16string> Names = ListNames(Handle);
    Names.erase(std::remove_if(Names.begin(), Names.end(),
                               [](const std::u16string &N) { return N == u"." || N == u".."; }),
                Names.end());
    EXPECT_EQ(Names, std::vector<std::u16string>{u"inner.txt"});
    ASSERT_EQ(Open(u"Q\\INNER.TXT", &Handle), EFI_SUCCESS);
    EXPECT_EQ(RecordOf(NodeOf(Handle)), Inner);
    ASSERT_EQ(Open(u"ab", &Handle), EFI_SUCCESS);
    EXPECT_EQ(RecordOf(NodeOf(Handle)), Ab);
    EXPECT_EQ(Open(u"ab\\q"), EFI_NOT_FOUND);
    // A known child is taken only under its own name.
    EXPECT_EQ(Open(u"$AttrDef"), EFI_SUCCESS);
    EXPECT_EQ(Open(u"yyyyyyyy"), EFI_NOT_FOUND);
    EXPECT_EQ(Open(u"zzzzzzzz"), EFI_SUCCESS);
    EXPECT_EQ(Open(u"22"), EFI_NOT_FOUND);
    EXPECT_EQ(Open(u"x"), EFI_NOT_FOUND);
    EXPECT_EQ(+Volume()->UpCase, nullptr);
    EXPECT_EQ(+Volume()->UpCaseUnusable, 1);
    Unmount();
  }
}

TEST_F(UpCaseTest, FailedReadOfTheTableKeepsNothingAndIsTriedAgain) {
  NtfsFixture Vol;
  Vol.SetUpCase(TableFoldingAUmlaut());
  UINT64 D = Vol.AddDirectory(Vol.Root(), u"d");
  Vol.AddFile(D, std::u16string(1, kSmallAUmlaut) + u".txt", {1});
  std::vector<UINT8> Image = Vol.Build();
  Mount(Image);
  const RunSpec &Table = Vol.RecordAt(10).Find(NTFS_ATTR_DATA)->Runs.at(0);
  Mounted.Disk->FailReadsAt(Vol.ClusterOffset(Table.Lcn), NTFS_UPCASE_BYTES, EFI_DEVICE_ERROR);
  std::u16string Path = u"d\\" + std::u16string(1, kCapitalAUmlaut) + u".TXT";
  EXPECT_EQ(Open(Path), EFI_DEVICE_ERROR);
  EXPECT_EQ(+Volume()->UpCase, nullptr);
  EXPECT_EQ(+Volume()->UpCaseUnusable, 0);
  Mounted.Disk->ClearFaults();
  EXPECT_EQ(Open(Path), EFI_SUCCESS);
}

}  // namespace
