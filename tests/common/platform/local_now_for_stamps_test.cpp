#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "time_zone.h"

namespace {

using test_support::SameSecond;
using test_support::TimeZone;

// True once a stamp read between two LocalNow reads of one second carries
// that second; polls until `deadline`.
bool StampsAgreeWithinOneSecond(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    const platform::LocalTime before = platform::LocalNow();
    const platform::LocalTime stamp = platform::LocalNowForStamps();
    const platform::LocalTime after = platform::LocalNow();
    if (SameSecond(before, after) && SameSecond(stamp, before)) return true;
    platform::SleepMilliseconds(1);
  }
  return false;
}

// The stamps follow the zone the process uses, east and west of UTC and off
// the whole hour; a zone changed while the thread's second is cached shows
// from the next second on.
TEST(LocalNowForStamps, FollowsTheZoneFromTheNextSecondOn) {
  const char* const zones[] = {"UTC0", "EAST-9", "WEST+5:30", "FAR-14"};
  for (const char* zone : zones) {
    TimeZone local_zone(zone);
    EXPECT_TRUE(StampsAgreeWithinOneSecond(std::chrono::milliseconds(3000))) << zone;
  }
}

TEST(LocalNowForStamps, ANewThreadStampsInTheCurrentZoneAtOnce) {
  (void)platform::LocalNowForStamps();
  TimeZone local_zone("EAST-9");
  bool agreed = false;
  std::thread fresh([&agreed] {
    for (int attempt = 0; attempt < 100 && !agreed; ++attempt) {
      const platform::LocalTime before = platform::LocalNow();
      const platform::LocalTime stamp = platform::LocalNowForStamps();
      const platform::LocalTime after = platform::LocalNow();
      // A new second between the reads says nothing; read again.
      if (!SameSecond(before, after)) continue;
      agreed = SameSecond(stamp, before);
      break;
    }
  });
  fresh.join();
  EXPECT_TRUE(agreed);
}

}  // namespace
