/*
 * Checks that LocalSecondCache calls its conversion function only when the second asked for
 * differs from the one it holds, and that the caller's milliseconds end up in the result.
 * EastOneHour takes the place of the conversion and notes each call in g_converted. That list is
 * global, so a test has to clear it before it counts.
 */
#include "platform/local_second_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A stand-in for the system's conversion: a zone one hour east of UTC whose
// breakdown is worked out from the second itself, recording every call.
std::vector<std::int64_t> g_converted;

platform::LocalTime EastOneHour(std::int64_t seconds) {
  g_converted.push_back(seconds);
  // For kLastSecond this gives 1798761599, which is day 20818 with 86399 seconds gone, or
  // 23:59:59. One second more is day 20819 at 00:00:00, the first day of 2027.
  const std::int64_t local = seconds + 3600;
  const std::int64_t day = local / 86400;
  const std::int64_t of_day = local % 86400;
  // Days from 2026-12-31 (the only days the rows use).
  const bool new_year = day > 20818;
  // The millisecond is set to -1, a value no row expects, so a cache that forgot to put in the
  // caller's own would be noticed.
  return platform::LocalTime{new_year ? 2027 : 2026,
                             new_year ? 1 : 12,
                             new_year ? 1 : 31,
                             static_cast<int>(of_day / 3600),
                             static_cast<int>(of_day / 60 % 60),
                             static_cast<int>(of_day % 60),
                             -1};
}

// 2026-12-31 22:59:59 UTC, the last second of the year one hour east.
constexpr std::int64_t kLastSecond = 1798757999;

// The rows build on each other and must stay in order. Only one second is remembered: going back
// to kLastSecond after the next one converts it again, although it was converted before.
TEST(LocalSecondCache, ConvertsEachNewSecondOnceAndKeepsTheMilliseconds) {
  g_converted.clear();
  platform::LocalSecondCache cache(EastOneHour);
  const struct {
    const char* label;
    std::int64_t seconds;
    int millisecond;
    platform::LocalTime local;
    bool converted;
  } kReads[] = {
      {"first read", kLastSecond, 0, {2026, 12, 31, 23, 59, 59, 0}, true},
      {"same second", kLastSecond, 998, {2026, 12, 31, 23, 59, 59, 998}, false},
      {"again", kLastSecond, 999, {2026, 12, 31, 23, 59, 59, 999}, false},
      {"next second, next day", kLastSecond + 1, 0, {2027, 1, 1, 0, 0, 0, 0}, true},
      {"within it", kLastSecond + 1, 500, {2027, 1, 1, 0, 0, 0, 500}, false},
      {"clock set back", kLastSecond, 7, {2026, 12, 31, 23, 59, 59, 7}, true},
      {"jump ahead", kLastSecond + 61, 1, {2027, 1, 1, 0, 1, 0, 1}, true},
  };
  size_t conversions = 0;
  for (const auto& read : kReads) {
    const platform::LocalTime local = cache.At(read.seconds, read.millisecond);
    EXPECT_EQ(local.year, read.local.year) << read.label;
    EXPECT_EQ(local.month, read.local.month) << read.label;
    EXPECT_EQ(local.day, read.local.day) << read.label;
    EXPECT_EQ(local.hour, read.local.hour) << read.label;
    EXPECT_EQ(local.minute, read.local.minute) << read.label;
    EXPECT_EQ(local.second, read.local.second) << read.label;
    EXPECT_EQ(local.millisecond, read.local.millisecond) << read.label;
    if (read.converted) {
      ++conversions;
      // Stops the test if the call is missing, so that back() is not read from an empty list.
      ASSERT_EQ(g_converted.size(), conversions) << read.label;
      EXPECT_EQ(g_converted.back(), read.seconds) << read.label;
    }
    // On rows served from the cache, this is what proves that no conversion took place.
    EXPECT_EQ(g_converted.size(), conversions) << read.label;
  }
}

// Second 0 is what a zeroed field would hold, so an empty cache must not take it for a second
// already converted. One hour east, it reads as hour 1.
TEST(LocalSecondCache, TheFirstReadConvertsEvenSecondZero) {
  g_converted.clear();
  platform::LocalSecondCache cache(EastOneHour);
  EXPECT_EQ(cache.At(0, 3).hour, 1);
  EXPECT_EQ(g_converted.size(), 1u);
}

}  // namespace
