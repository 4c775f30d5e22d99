// LocalSecondCache: the local breakdown of the last wall-clock second asked
// for, kept so that a thread that reads the local time many times a second
// applies the time zone's rules once a second instead of on every read.
//
// A zone's offset changes only on whole seconds, so the breakdown of one
// second holds for each of its milliseconds; any other second, later or
// earlier (a clock set back), is converted anew. Owned by one thread; it has
// no lock.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

class LocalSecondCache {
 public:
  // The system's conversion of a second since 1970-01-01 UTC to local time;
  // its millisecond is ignored.
  using Convert = LocalTime (*)(std::int64_t seconds);

  explicit constexpr LocalSecondCache(Convert convert) : convert_(convert) {}

  // The local time of `millisecond` within `seconds`: the conversion of
  // `seconds`, made now unless the previous call asked for the same second.
  LocalTime At(std::int64_t seconds, int millisecond);

 private:
  const Convert convert_;
  bool filled_ = false;
  std::int64_t seconds_ = 0;
  LocalTime local_{};
};

}  // namespace platform
