// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// NTFS keeps times as unsigned 64-bit counts of 100-nanosecond units since
// 1601-01-01 00:00:00 UTC. EFI_TIME carries no zone for them, so the zone is
// reported as unspecified. The year is not clamped to the range EFI_TIME
// documents: the largest NTFS time lies near the year 60056.
//
// The date comes from the day count in constant time. The Gregorian calendar
// repeats every 400 years (146097 days), and it is regular once each year is
// taken to start on 1 March: the leap day is then the last day of its year,
// a 400-year era splits into four centuries of 36524 days (the last one day
// longer, ending on a 29 February that other centuries lack), a century into
// 4-year spans of 1461 days (the last one a day short where the century
// lacks that leap day), a span into four years of 365 days (the last one a
// day longer). Eras are counted from 1600-03-01, 306 days before the NTFS
// epoch.

#include "File.h"

namespace {

constexpr UINT64 UNITS_PER_SECOND = 10000000;
constexpr UINT64 UNITS_PER_MINUTE = 60 * UNITS_PER_SECOND;
constexpr UINT64 UNITS_PER_HOUR = 60 * UNITS_PER_MINUTE;
constexpr UINT64 UNITS_PER_DAY = 24 * UNITS_PER_HOUR;
constexpr UINT32 NANOSECONDS_PER_UNIT = 100;

constexpr UINT64 ERA_START_YEAR = 1600;
constexpr UINT64 EPOCH_DAY_IN_ERA = 306;  // 1601-01-01 counted from 1600-03-01
constexpr UINT64 ERA_YEARS = 400;
constexpr UINT64 ERA_DAYS = 146097;
constexpr UINT64 CENTURY_YEARS = 100;
constexpr UINT64 CENTURY_DAYS = 36524;
constexpr UINT64 SPAN_YEARS = 4;
constexpr UINT64 SPAN_DAYS = 1461;
constexpr UINT64 YEAR_DAYS = 365;
// The last century of an era, the last year of a span: each holds the
// leap day that would otherwise start one more.
constexpr UINT64 LAST_CENTURY = 3;
constexpr UINT64 LAST_YEAR = 3;

// From March, months run 31, 30, 31, 30, 31 twice and then 31 and a short
// February: every five months take 153 days, so the month of a day of the
// March-based year (both counted from 0) is (5 x day + 2) / 153, and the
// month's first day is (153 x month + 2) / 5.
constexpr UINT64 MONTH_GROUP = 5;
constexpr UINT64 MONTH_GROUP_DAYS = 153;
constexpr UINT64 MONTH_ROUNDING = 2;
constexpr UINT64 MARCH = 3;
constexpr UINT64 MONTHS = 12;
constexpr UINT64 MONTHS_FROM_MARCH_TO_DECEMBER = 10;

constexpr UINT64 Min(UINT64 A, UINT64 B) { return A < B ? A : B; }

}  // namespace

// Time: receives the converted time. NtfsTime: 100-nanosecond units since
// 1601-01-01. Cannot fail.
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime) {
  UINT64 TimeOfDay = NtfsTime % UNITS_PER_DAY;
  UINT64 Days = NtfsTime / UNITS_PER_DAY + EPOCH_DAY_IN_ERA;

  UINT64 Era = Days / ERA_DAYS;
  UINT64 DayOfEra = Days % ERA_DAYS;
  UINT64 Century = Min(DayOfEra / CENTURY_DAYS, LAST_CENTURY);
  UINT64 DayOfCentury = DayOfEra - Century * CENTURY_DAYS;
  UINT64 Span = DayOfCentury / SPAN_DAYS;
  UINT64 DayOfSpan = DayOfCentury % SPAN_DAYS;
  UINT64 YearOfSpan = Min(DayOfSpan / YEAR_DAYS, LAST_YEAR);
  UINT64 DayOfYear = DayOfSpan - YearOfSpan * YEAR_DAYS;

  UINT64 MonthFromMarch = (MONTH_GROUP * DayOfYear + MONTH_ROUNDING) / MONTH_GROUP_DAYS;
  UINT64 MonthStart = (MONTH_GROUP_DAYS * MonthFromMarch + MONTH_ROUNDING) / MONTH_GROUP;
  UINT64 Month = MonthFromMarch < MONTHS_FROM_MARCH_TO_DECEMBER ? MonthFromMarch + MARCH
                                                               : MonthFromMarch + MARCH - MONTHS;
  // January and February close the March-based year: they belong to the
  // calendar year after the one it started in.
  UINT64 Year = ERA_START_YEAR + Era * ERA_YEARS + Century * CENTURY_YEARS + Span * SPAN_YEARS + YearOfSpan +
                (Month < MARCH ? 1 : 0);

  Time->Year = static_cast<UINT16>(Year);
  Time->Month = static_cast<UINT8>(Month);
  Time->Day = static_cast<UINT8>(DayOfYear - MonthStart + 1);
  Time->Hour = static_cast<UINT8>(TimeOfDay / UNITS_PER_HOUR);
  Time->Minute = static_cast<UINT8>(TimeOfDay % UNITS_PER_HOUR / UNITS_PER_MINUTE);
  Time->Second = static_cast<UINT8>(TimeOfDay % UNITS_PER_MINUTE / UNITS_PER_SECOND);
  Time->Nanosecond = static_cast<UINT32>(TimeOfDay % UNITS_PER_SECOND) * NANOSECONDS_PER_UNIT;
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
  Time->Pad1 = 0;
  Time->Pad2 = 0;
}
