// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Data-run decoding: the element table, the end of a list, Advance FALSE,
// and lists cut by the end of their buffer. Every list lives in a vector of
// exactly its own size, so a read past the end is an AddressSanitizer error.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "NtfsFixture.h"

using namespace ntfsfix;

namespace {

// Expected result of one successful decode. Consumed counts the header byte too: 0x21 0x18 0x34
// 0x01 is one header, one length byte and two offset bytes, so 4.
struct Step {
  UINT64 Length;
  UINT64 Lcn;       // running cluster number after the element
  size_t Consumed;  // bytes the element occupies
};

// Steps lists only the elements that must decode. An empty Steps means the very first call has to
// report the end, and bytes after that point must not be consumed.
struct RunCase {
  const char *What;
  std::vector<UINT8> Bytes;
  UINT64 StartLcn;
  std::vector<Step> Steps;  // then the end of the list
};

class DataRunsTable : public ::testing::TestWithParam<RunCase> {};

// Lcn and Cursor carry over from step to step, since each element's offset is a signed delta from
// the previous cluster number. ASSERT_TRUE stops at the first failed decode because the later
// steps would start from the wrong place.
TEST_P(DataRunsTable, DecodesEachElementThenEnds) {
  const RunCase &C = GetParam();
  std::vector<UINT8> Bytes = C.Bytes;
  const UINT8 *Cursor = Bytes.data();
  const UINT8 *End = Bytes.data() + Bytes.size();
  UINT64 Lcn = C.StartLcn;
  for (const Step &S : C.Steps) {
    const UINT8 *Before = Cursor;
    UINT64 Length = 0;
    ASSERT_TRUE(NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE)) << C.What;
    EXPECT_EQ(Length, S.Length) << C.What;
    EXPECT_EQ(Lcn, S.Lcn) << C.What;
    EXPECT_EQ(static_cast<size_t>(Cursor - Before), S.Consumed) << C.What;
  }
  // A zero header, a cut element and a full buffer all have to end the same way: FALSE, with
  // cursor, length and cluster number as they were. The odd starting Length makes a stray write
  // visible.
  const UINT8 *Before = Cursor;
  UINT64 Length = 0xAAAA;
  UINT64 LcnBefore = Lcn;
  EXPECT_FALSE(NtfsDecodeRun(&Cursor, End, &Length, &Lcn, TRUE)) << C.What;
  EXPECT_EQ(Cursor, Before) << C.What;
  EXPECT_EQ(Length, 0xAAAAu) << C.What;
  EXPECT_EQ(Lcn, LcnBefore) << C.What;
}

// The header's low nibble gives the size of the length field, the high nibble that of the offset.
// In the first row 0x0134 puts the run at 308, 0xF0 is -16 and gives 292, and header 0x01 has no
// offset, so the cluster number stays 292. Its length byte 0x80 is 128, not negative.
INSTANTIATE_TEST_SUITE_P(
    Elements, DataRunsTable,
    ::testing::Values(
        RunCase{"positive, then negative delta, then no offset field with the length's top bit set",
                {0x21, 0x18, 0x34, 0x01, 0x11, 0x10, 0xF0, 0x01, 0x80, 0x00},
                0,
                {{24, 308, 4}, {16, 292, 3}, {128, 292, 2}}},
        RunCase{"top bit clear is positive", {0x11, 0x05, 0x7F, 0x00}, 1000, {{5, 1127, 3}}},
        RunCase{"two-byte deltas -1 and -32768", {0x21, 0x01, 0xFF, 0xFF, 0x21, 0x01, 0x00, 0x80, 0x00},
                100000,
                {{1, 99999, 4}, {1, 99999 - 32768, 4}}},
        RunCase{"eight-byte delta is taken whole", {0x81, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                10,
                {{2, 8, 10}}},
        RunCase{"fields wider than eight bytes count their first eight, unsigned",
                {0x99, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x77, 0x00},
                0,
                {{1, 0xFFFFFF, 19}}},
        RunCase{"length field 0", {0x10, 0x05, 0x00}, 0, {{0, 5, 2}}},
        RunCase{"wrapping arithmetic", {0x11, 0x01, 0x02, 0x00}, ~0ull, {{1, 1, 3}}},
        RunCase{"header 0 at once", {0x00, 0x11, 0x01, 0x01}, 7, {}},
        RunCase{"element cut by the end of the buffer", {0x11, 0x04, 0x10, 0x32, 0x01, 0x02}, 0, {{4, 16, 3}}},
        RunCase{"header as the last byte", {0x11, 0x04, 0x10, 0x11}, 0, {{4, 16, 3}}},
        RunCase{"list filling its buffer without a zero header", {0x11, 0x04, 0x10}, 0, {{4, 16, 3}}}));

// Without advancing, the cluster number is still updated, so Lcn restarts at 0 in each pass;
// carried over, the second pass would give 0x22000.
TEST(DataRuns, AdvanceFalseDecodesTheSameElementAgain) {
  std::vector<UINT8> Bytes = {0x31, 0x40, 0x00, 0x10, 0x01, 0x11, 0x00};
  const UINT8 *Cursor = Bytes.data();
  const UINT8 *End = Bytes.data() + Bytes.size();
  for (int Pass = 0; Pass < 2; Pass++) {
    UINT64 Length = 0;
    UINT64 Lcn = 0;
    ASSERT_TRUE(NtfsDecodeRun(&Cursor, End, &Length, &Lcn, FALSE));
    EXPECT_EQ(Length, 0x40u);
    EXPECT_EQ(Lcn, 0x11000u);
    EXPECT_EQ(Cursor, Bytes.data());
  }
}

// Cursor equals the end here, so not even a header byte is available.
TEST(DataRuns, EmptyBufferIsTheEndOfTheList) {
  UINT8 Byte = 0x11;
  const UINT8 *Cursor = &Byte;
  UINT64 Length = 3;
  UINT64 Lcn = 4;
  EXPECT_FALSE(NtfsDecodeRun(&Cursor, &Byte, &Length, &Lcn, TRUE));
  EXPECT_EQ(Cursor, &Byte);
  EXPECT_EQ(Length, 3u);
  EXPECT_EQ(Lcn, 4u);
}

// Lists written the way volumes store them decode back to their runs.
TEST(DataRuns, EncodedListsDecodeToTheirRuns) {
  // The fixed seed repeats the same lists on every run.
  std::mt19937_64 Random(7);
  for (int List = 0; List < 200; List++) {
    std::vector<RunSpec> Runs;
    for (int I = 0, N = 1 + static_cast<int>(Random() % 8); I < N; I++) {
      // A random power of two up to 2^39 varies the magnitudes, and so the field widths. Adding 1
      // to the length keeps it from being zero.
      UINT64 Scale = 1ull << (Random() % 40);
      Runs.push_back({Random() % Scale, 1 + Random() % Scale, Random() % 5 == 0});
    }
    std::vector<UINT8> Bytes = EncodeRuns(Runs);
    const UINT8 *Cursor = Bytes.data();
    UINT64 Lcn = 0;
    UINT64 Expected = 0;
    for (const RunSpec &Run : Runs) {
      UINT64 Length = 0;
      ASSERT_TRUE(NtfsDecodeRun(&Cursor, Bytes.data() + Bytes.size(), &Length, &Lcn, TRUE));
      // A sparse run carries no offset, so the decoder must keep the last allocated run's cluster
      // number, whatever Lcn the sparse entry was given.
      Expected = Run.Sparse ? Expected : Run.Lcn;
      EXPECT_EQ(Length, Run.Clusters);
      EXPECT_EQ(Lcn, Expected);
    }
    UINT64 Length = 0;
    EXPECT_FALSE(NtfsDecodeRun(&Cursor, Bytes.data() + Bytes.size(), &Length, &Lcn, TRUE));
  }
}

}  // namespace
