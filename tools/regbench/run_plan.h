// What every worker of one run shares (RunPlan, read-only once the workers
// start) and what each one counts on its own (WorkerStats, written only by
// its worker's thread and read by the main thread after the join).
#pragma once

#include <time.h>

#include <cstdint>

#include "bench_options.h"
#include "latency_histogram.h"
#include "request_table.h"

namespace regbench {

struct RunPlan {
  const RequestTable* table = nullptr;
  OpMode op = OpMode::kGet;
  CheckMode check = CheckMode::kFull;
  int pipeline = 1;
  // Monotonic times. From start_ns to end_ns requests are sent and correct
  // replies counted; after end_ns no request is sent and the replies still
  // in flight are awaited (and checked) until drain_end_ns, then the rest
  // count as lost.
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  uint64_t drain_end_ns = 0;
};

struct WorkerStats {
  LatencyHistogram latency;         // correct replies within the window
  uint64_t replies = 0;             // correct replies within the window
  uint64_t wrong_replies = 0;       // replies that failed their check
  uint64_t failed_connections = 0;  // closed, reset or undecodable streams
  uint64_t lost = 0;                // requests never answered

  uint64_t errors() const { return wrong_replies + failed_connections + lost; }
};

inline uint64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace regbench
