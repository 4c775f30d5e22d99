// What the system tells of the running process itself: when it started,
// the processor time it used, the memory it holds and its descriptors. The
// admin interface reads it when asked for its metrics, never on a frame's
// path: reading costs a few system calls and, on Linux, file reads.
#pragma once

#include <cstdint>

namespace platform {

// Each figure is -1 where the system does not give it, or giving it failed
// (a /proc that is not mounted): the caller leaves that figure out rather
// than show a wrong one. Nothing is logged: a reader that polls every few
// seconds would repeat the same line for ever.
struct ProcessUsage {
  double start_time_seconds = -1;  // since the Unix epoch
  double cpu_seconds = -1;         // user and system time, every thread
  int64_t resident_bytes = -1;     // memory the process holds in RAM now
  // Descriptors open now (on Windows: the handles the process holds).
  int64_t open_fds = -1;
  // The most descriptors the process may open: the soft limit. -1 on
  // Windows, whose handles have no such limit, and when there is no limit.
  int64_t max_fds = -1;
};

// The figures as they stand now. Any thread.
ProcessUsage ReadProcessUsage();

}  // namespace platform
