#include "platform/crash_thread.h"

#include <windows.h>

namespace platform {

namespace {
// Room the system keeps at the end of each thread's stack for the handling
// of its overflow: enough for the crash guard's filter to start the dump
// thread and wait for it.
constexpr ULONG kOverflowReserveBytes = 64 * 1024;
}  // namespace

bool PrepareThreadForCrashes() {
  ULONG reserve = kOverflowReserveBytes;
  return SetThreadStackGuarantee(&reserve) != 0;
}

}  // namespace platform
