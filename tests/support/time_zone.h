// Tests that need the process in a given time zone, and a comparison of
// two local times to the second.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace test_support {

// Sets TZ for the test's lifetime and puts the previous value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_previous_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

inline bool SameSecond(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

}  // namespace test_support
