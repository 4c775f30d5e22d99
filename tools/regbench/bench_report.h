// What regbench prints: a progress line on standard error each second of a
// long run, and the summary on standard output, one "name: value" per line
// so that scripts can pick figures out with a pattern:
//
//   target: 127.0.0.1:7500
//   workload: get, 50 conns x pipeline 16, 4 threads, 1000 keys
//   window_s: 5.00
//   replies: 1234567
//   ops_per_s: 246913
//   latency_us: p50 51.2 p99 88.0 p999 130.5
//   errors: 0
#pragma once

#include <cstdint>

#include "bench_options.h"
#include "bench_run.h"

namespace regbench {

void PrintProgress(int second, double ops_per_second, uint64_t errors);

void PrintSummary(const BenchOptions& options, const BenchResult& result);

}  // namespace regbench
