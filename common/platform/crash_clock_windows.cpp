#include "platform/crash_clock.h"

#include <windows.h>

namespace platform {

// The system's local time takes no lock of the process's, so the dump clock
// is the ordinary clock. Both live here so that a program that links the
// crash guard without the rest of the platform layer does not load the
// socket library with it.
LocalTime LocalNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

void PrepareDumpClock() {}

LocalTime DumpClockNow() { return LocalNow(); }

}  // namespace platform
