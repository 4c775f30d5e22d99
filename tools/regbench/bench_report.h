// What regbench prints: a progress line on standard error each second of a
// long run, and the summary on standard output, either one "name: value"
// per line so that people and scripts can pick figures out with a pattern:
//
//   target: 127.0.0.1:7500
//   workload: get, 50 conns x pipeline 16, 4 threads, 1000 keys
//   window_s: 5.00
//   replies: 1234567
//   ops_per_s: 246913
//   latency_us: p50 51.2 p99 88.0 p999 130.5
//   errors: 0
//
// or (--json) one JSON object on one line, with the same figures and the
// workload's parts as members of their own:
//
//   {"conns":50,"errors":0,"failed_connections":0,"keys":1000,"lost":0,
//    "op":"get","ops_per_s":246913,"p50_us":51.2,"p999_us":130.5,
//    "p99_us":88.0,"pipeline":16,"protocol":"frame","replies":1234567,
//    "target":"127.0.0.1:7500","threads":4,"window_s":5.0,
//    "wrong_replies":0}
//
// and "server_cpu_s" (seconds of CPU the server used in the window) with
// --server-pid. The latency table (--histogram) has one line per bucket that
// holds a value, after a comment line naming the columns:
//
//   # low_us high_us count cumulative_fraction
//   51.168 51.199 1234 0.5012
#pragma once

#include <cstdint>
#include <cstdio>

#include "bench_options.h"
#include "bench_run.h"

namespace regbench {

void PrintProgress(int second, double ops_per_second, uint64_t errors);

void PrintSummary(const BenchOptions& options, const BenchResult& result);

void PrintJsonSummary(const BenchOptions& options, const BenchResult& result);

// Writes the latency table of `result` to `out` (opened for writing by the
// caller, who closes it) and flushes it. False (after an error line naming
// `path`) when writing fails.
bool WriteHistogram(const BenchResult& result, std::FILE* out, const char* path);

}  // namespace regbench
