// A duration as a person reads it at a glance, for regctl's AGE column and
// its uptime line. Free function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace regctl {

// The largest whole unit: "12s", "5m", "3h", "2d" (rounded down). A
// negative duration, a time ahead of the local clock, is "0s".
std::string CoarseDuration(int64_t milliseconds);

}  // namespace regctl
