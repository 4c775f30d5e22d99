// The local time for a dump's file name, readable inside a signal handler.
//
// The C library's local-time conversion takes a time-zone lock that the
// failing code may hold, so the zone's offset from UTC is read once at
// installation and applied to the system clock later; a change of offset
// after installation (daylight saving) is not seen. Process-wide state set
// by PrepareDumpClock from one thread.
#pragma once

#include "platform/platform.h"

namespace platform {

// Takes the local time zone's current offset from UTC.
void PrepareDumpClock();

// The local wall-clock time with milliseconds, from the offset taken by
// PrepareDumpClock (UTC before it has run). Async-signal-safe.
LocalTime DumpClockNow();

}  // namespace platform
