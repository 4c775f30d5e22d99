// One measured run: connect, load for the duration, gather the figures.
#pragma once

#include <cstdint>

#include "bench_options.h"
#include "client_socket.h"
#include "latency_histogram.h"
#include "request_table.h"

namespace regbench {

struct BenchResult {
  uint64_t replies = 0;  // correct replies within the window
  uint64_t wrong_replies = 0;
  uint64_t failed_connections = 0;
  uint64_t lost = 0;
  double window_seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  LatencyHistogram latency;  // of the correct replies within the window
  // CPU time options.server_pid used over the window; negative when not
  // measured.
  double server_cpu_seconds = -1;

  uint64_t errors() const { return wrong_replies + failed_connections + lost; }
};

// Opens options.conns connections, spread evenly over options.threads
// worker threads, keeps options.pipeline requests in flight on each for
// options.duration_seconds, printing a progress line each second on long
// runs, then waits for the replies still in flight and fills `result`.
// With OpMode::kIdle it prints "regbench: N connections idle" on standard
// error once every connection has had its answer. False (after an error
// line) when a connection cannot be made or the server's CPU time cannot be
// read.
bool RunBenchmark(const BenchOptions& options, const ServerAddress& address,
                  const RequestTable& table, BenchResult& result);

}  // namespace regbench
