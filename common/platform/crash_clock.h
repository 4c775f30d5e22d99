// The local time for a dump's file name, readable inside any handler of the
// crash guard.
//
// Where reading the local time can take a lock that the failing code may
// hold (the C library's time-zone lock on Linux), the zone's offset from UTC
// is read once at installation and applied to the system clock later; a
// change of offset after installation (daylight saving) is then not seen.
// Windows reads the local time directly. Process-wide state set by
// PrepareDumpClock from one thread.
#pragma once

#include "platform/platform.h"

namespace platform {

// Takes what DumpClockNow needs from the time zone.
void PrepareDumpClock();

// The local wall-clock time with milliseconds (on Linux from the offset
// taken by PrepareDumpClock, UTC before it has run). Async-signal-safe.
LocalTime DumpClockNow();

}  // namespace platform
