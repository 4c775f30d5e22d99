#include "platform/dump_thread.h"

#include <windows.h>
#include <process.h>

#include <cstdint>

namespace platform {

namespace {

constexpr DWORD kDumpWaitMs = 1000;

// Lives on the waiting caller's stack, which stays put until the thread has
// ended.
struct Launch {
  void (*procedure)(void*);
  void* argument;
};

void __cdecl DumpThreadMain(void* raw_launch) {
  const auto* launch = static_cast<const Launch*>(raw_launch);
  launch->procedure(launch->argument);
}

}  // namespace

bool ReserveDumpThread() { return true; }

// Waits in steps for as long as the thread runs. The runtime closes the
// handle of a thread started this way when the thread ends, so a failed
// wait also means that it is done.
bool RunOnDumpThread(void (*procedure)(void*), void* argument) {
  Launch launch{procedure, argument};
  const uintptr_t started = _beginthread(DumpThreadMain, 0, &launch);
  if (started == 0 || started == static_cast<uintptr_t>(-1)) return false;
  const HANDLE thread = reinterpret_cast<HANDLE>(started);
  DWORD exit_code = 0;
  while (WaitForSingleObject(thread, kDumpWaitMs) == WAIT_TIMEOUT &&
         GetExitCodeThread(thread, &exit_code) != 0 && exit_code == STILL_ACTIVE) {
  }
  return true;
}

}  // namespace platform
