// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <gtest/gtest.h>

#include <cstring>

#include "file/File.h"

namespace {

// Checks NtfsTimeToEfiTime in two ways. A table of hand-picked times feeds a parameterized test
// that compares every calendar field, the nanoseconds and the fixed zone, daylight and padding
// values. A second test walks 800 years of consecutive days against a calendar kept by simple
// counting, with IsLeap and MonthDays supplying the month lengths.
struct TimeCase {
  const char *Name;
  UINT64 NtfsTime;
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second;
  UINT32 Nanosecond;
};

// NTFS times are 100 ns units since 1601-01-01 00:00:00.
const TimeCase kCases[] = {
    {"Epoch", 0, 1601, 1, 1, 0, 0, 0, 0},
    {"LastUnitOfFirstDay", 863999999999ull, 1601, 1, 1, 23, 59, 59, 999999900},
    {"LastDayOfFirstYear", 314496000000000ull, 1601, 12, 31, 0, 0, 0, 0},
    {"NotLeapCentury", 94405824000000000ull, 1900, 3, 1, 0, 0, 0, 0},
    {"LeapDay2000", 125962560000000000ull, 2000, 2, 29, 0, 0, 0, 0},
    {"LeapYearDay365", 132538032000000000ull, 2020, 12, 30, 12, 0, 0, 0},
    {"LeapYearLastSecond", 132539327990000000ull, 2020, 12, 31, 23, 59, 59, 0},
    {"CommonYearLastDay", 132854058000000000ull, 2021, 12, 31, 6, 30, 0, 0},
    // The sum with the extra day wraps in 64 bits here.
    {"LargestTime", 0xFFFFFFFFFFFFFFFFull, 60056, 5, 28, 5, 36, 10, 955161500},
};

class NtfsTimeConversion : public testing::TestWithParam<TimeCase> {};

TEST_P(NtfsTimeConversion, GivesCalendarDateWithUnspecifiedZone) {
  const TimeCase &Case = GetParam();
  EFI_TIME Time;
  // The 0xAA fill makes a field the conversion leaves unwritten fail its check, the two pad bytes
  // included.
  memset(&Time, 0xAA, sizeof(Time));
  NtfsTimeToEfiTime(&Time, Case.NtfsTime);
  EXPECT_EQ(Time.Year, Case.Year);
  EXPECT_EQ(Time.Month, Case.Month);
  EXPECT_EQ(Time.Day, Case.Day);
  EXPECT_EQ(Time.Hour, Case.Hour);
  EXPECT_EQ(Time.Minute, Case.Minute);
  EXPECT_EQ(Time.Second, Case.Second);
  EXPECT_EQ(Time.Nanosecond, Case.Nanosecond);
  EXPECT_EQ(Time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(Time.Daylight, 0);
  EXPECT_EQ(Time.Pad1, 0);
  EXPECT_EQ(Time.Pad2, 0);
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Dates, NtfsTimeConversion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TimeCase> &Info) { return std::string(Info.param.Name); });

bool IsLeap(unsigned Year) { return Year % 400 == 0 || (Year % 4 == 0 && Year % 100 != 0); }

// Month is 1 to 12 and is not checked. MonthDays(2000, 2) gives 29, MonthDays(1900, 2) gives 28.
unsigned MonthDays(unsigned Year, unsigned Month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeap(Year) ? 29 : kDays[Month - 1];
}

// Eight centuries day by day from the epoch, each at its last unit: every
// kind of century, both ends of a 400-year cycle and every leap day.
TEST(NtfsTimeConversion, EveryDayFollowsTheOneBefore) {
  constexpr UINT64 kUnitsPerDay = 864000000000ull;
  unsigned Year = 1601, Month = 1, Day = 1;
  for (UINT64 Days = 0; Year < 2401; Days++) {
    EFI_TIME Time;
    // Day 0 gives 863999999999, the last 100 ns before midnight, so a conversion that rounds up
    // shows the next date.
    NtfsTimeToEfiTime(&Time, Days * kUnitsPerDay + kUnitsPerDay - 1);
    ASSERT_EQ(Time.Year, Year) << "day " << Days;
    ASSERT_EQ(Time.Month, Month) << "day " << Days;
    ASSERT_EQ(Time.Day, Day) << "day " << Days;
    ASSERT_EQ(Time.Hour, 23) << "day " << Days;
    // Steps the expected date only after the checks: 28 February 1900 becomes 29, exceeds 28 and
    // rolls to 1 March.
    if (++Day > MonthDays(Year, Month)) {
      Day = 1;
      if (++Month > 12) {
        Month = 1;
        Year++;
      }
    }
  }
}

}  // namespace
