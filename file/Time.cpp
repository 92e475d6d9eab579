// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// NTFS keeps times as unsigned 64-bit counts of 100-nanosecond units since
// 1601-01-01 00:00:00 UTC. EFI_TIME carries no zone for them, so the zone is
// reported as unspecified. The year is not clamped to the range EFI_TIME
// documents: the largest NTFS time lies near the year 60056.

#include "NtfsDriver.h"

namespace {

constexpr UINT64 UNITS_PER_SECOND = 10000000;
constexpr UINT64 UNITS_PER_MINUTE = 60 * UNITS_PER_SECOND;
constexpr UINT64 UNITS_PER_HOUR = 60 * UNITS_PER_MINUTE;
constexpr UINT64 UNITS_PER_DAY = 24 * UNITS_PER_HOUR;
constexpr UINT32 NANOSECONDS_PER_UNIT = 100;
constexpr UINT32 NTFS_EPOCH_YEAR = 1601;
constexpr UINT32 COMMON_YEAR_DAYS = 365;
constexpr UINT32 LEAP_YEAR_DAYS = 366;
// Any 400 consecutive years hold 97 leap years: whole cycles are taken off
// at once, so the year walk below takes at most 400 steps.
constexpr UINT64 CYCLE_YEARS = 400;
constexpr UINT64 CYCLE_LEAP_YEARS = 97;
constexpr UINT64 UNITS_PER_CYCLE = (CYCLE_YEARS * COMMON_YEAR_DAYS + CYCLE_LEAP_YEARS) * UNITS_PER_DAY;
constexpr UINT8 MONTHS = 12;
constexpr UINT8 FEBRUARY = 2;

constexpr UINT8 COMMON_MONTH_DAYS[MONTHS] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(UINT64 Year) { return Year % 400 == 0 || (Year % 4 == 0 && Year % 100 != 0); }

UINT32 DaysInYear(UINT64 Year) { return IsLeapYear(Year) ? LEAP_YEAR_DAYS : COMMON_YEAR_DAYS; }

UINT32 DaysInMonth(UINT64 Year, UINT8 Month) {
  UINT32 Days = COMMON_MONTH_DAYS[Month - 1];
  return (Month == FEBRUARY && IsLeapYear(Year)) ? Days + 1 : Days;
}

}  // namespace

// Time: receives the converted time. NtfsTime: 100-nanosecond units since
// 1601-01-01. Cannot fail.
VOID NtfsTimeToEfiTime(EFI_TIME *Time, UINT64 NtfsTime) {
  // One day is added up front so that the day of the year comes out counted
  // from 1. Within the last day of the 64-bit range that sum wraps; there the
  // first (common) year is taken off in the same step instead.
  UINT64 Remaining = NtfsTime + UNITS_PER_DAY;
  UINT64 Year = NTFS_EPOCH_YEAR;
  if (Remaining < NtfsTime) {
    Remaining = NtfsTime - (DaysInYear(Year) - 1) * UNITS_PER_DAY;
    Year++;
  }
  UINT64 Cycles = (Remaining - 1) / UNITS_PER_CYCLE;
  Remaining -= Cycles * UNITS_PER_CYCLE;
  Year += Cycles * CYCLE_YEARS;
  while (Remaining > DaysInYear(Year) * UNITS_PER_DAY) {
    Remaining -= DaysInYear(Year) * UNITS_PER_DAY;
    Year++;
  }

  UINT32 Day = static_cast<UINT32>(Remaining / UNITS_PER_DAY);
  UINT64 TimeOfDay = Remaining % UNITS_PER_DAY;
  if (Day == 0) {
    // Exactly midnight at the end of the walk: the last day of the year before.
    Year--;
    Day = DaysInYear(Year);
  }

  UINT8 Month = 1;
  while (Month < MONTHS && Day > DaysInMonth(Year, Month)) {
    Day -= DaysInMonth(Year, Month);
    Month++;
  }

  Time->Year = static_cast<UINT16>(Year);
  Time->Month = Month;
  Time->Day = static_cast<UINT8>(Day);
  Time->Hour = static_cast<UINT8>(TimeOfDay / UNITS_PER_HOUR);
  Time->Minute = static_cast<UINT8>(TimeOfDay % UNITS_PER_HOUR / UNITS_PER_MINUTE);
  Time->Second = static_cast<UINT8>(TimeOfDay % UNITS_PER_MINUTE / UNITS_PER_SECOND);
  Time->Nanosecond = static_cast<UINT32>(TimeOfDay % UNITS_PER_SECOND) * NANOSECONDS_PER_UNIT;
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
  Time->Pad1 = 0;
  Time->Pad2 = 0;
}
