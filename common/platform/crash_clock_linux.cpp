/*
 * Turns the system clock plus a stored zone offset into calendar fields with integer arithmetic
 * alone, so the reading side calls no time-zone code inside a handler.
 */
#include "platform/crash_clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace platform {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

std::atomic<long> g_utc_offset_seconds{0};

// Days since 1970-01-01 to a proleptic Gregorian date; counts in 400-year
// eras of 146097 days so that every leap rule falls out of the arithmetic.
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01: with years starting in March, the leap day comes last and shifts no
  // other month.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0: 1970-01-01 gives day_of_year 306 and shifted_month 10, hence
  // January 1, and the year goes up by one from 1969.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = static_cast<int>(year_of_era + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

void PrepareDumpClock() {
  const time_t now = time(nullptr);
  struct tm local {};
  // A failed conversion leaves the earlier offset, 0 at first, in place.
  if (localtime_r(&now, &local) != nullptr) {
    g_utc_offset_seconds.store(local.tm_gmtoff, std::memory_order_release);
  }
}

LocalTime DumpClockNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds =
      static_cast<std::int64_t>(now.tv_sec) + g_utc_offset_seconds.load(std::memory_order_acquire);
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1,
  // second 86399.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    days -= 1;
  }
  LocalTime local{};
  CivilFromDays(days, &local.year, &local.month, &local.day);
  local.hour = static_cast<int>(second_of_day / 3600);
  local.minute = static_cast<int>(second_of_day / 60 % 60);
  local.second = static_cast<int>(second_of_day % 60);
  local.millisecond = static_cast<int>(now.tv_nsec / kNanosecondsPerMillisecond);
  return local;
}

}  // namespace platform
