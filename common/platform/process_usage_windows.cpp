#include "platform/process_usage.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include <cstdint>

namespace platform {

namespace {

// A FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is
// 11,644,473,600 seconds later.
constexpr double kFileTimeStepsPerSecond = 1e7;
constexpr uint64_t kUnixEpochSteps = 116444736000000000ull;

uint64_t StepsOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

ProcessUsage ReadProcessUsage() {
  ProcessUsage usage;
  HANDLE process = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    if (StepsOf(created) >= kUnixEpochSteps)
      usage.start_time_seconds =
          static_cast<double>(StepsOf(created) - kUnixEpochSteps) / kFileTimeStepsPerSecond;
    usage.cpu_seconds =
        static_cast<double>(StepsOf(kernel) + StepsOf(user)) / kFileTimeStepsPerSecond;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(process, &memory, sizeof(memory)))
    usage.resident_bytes = static_cast<int64_t>(memory.WorkingSetSize);
  // No process runs without handles: a count of 0 comes from a system that
  // does not count them (Wine answers so), and is no figure.
  DWORD handles = 0;
  if (GetProcessHandleCount(process, &handles) && handles > 0)
    usage.open_fds = static_cast<int64_t>(handles);
  return usage;
}

}  // namespace platform
