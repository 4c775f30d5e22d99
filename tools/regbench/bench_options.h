// The command line of regbench: what to load, how hard and for how long.
#pragma once

#include <cstdio>
#include <string>

namespace regbench {

// get: lookups only; set: state reports only; mix: one report in ten.
enum class OpMode { kGet, kSet, kMix };

// full: a lookup's answer must be byte for byte what the service writes for
// the preloaded report; result: it must only say "result":1 (for test
// servers that answer every lookup with one fixed reply).
enum class CheckMode { kFull, kResult };

struct BenchOptions {
  std::string host = "127.0.0.1";
  int port = 7500;
  int conns = 1;
  int pipeline = 1;
  double duration_seconds = 5.0;
  OpMode op = OpMode::kGet;
  int keys = 1000;
  int threads = 0;  // 0: one per connection, at most kDefaultMaxThreads
  CheckMode check = CheckMode::kFull;
  std::string prefix = "regbench-";
  bool help = false;
  bool version = false;
};

constexpr int kDefaultMaxThreads = 4;

// Fills `options` from the command line, then settles `threads` (never more
// than `conns`). False on an unknown option or a value out of range, after
// one line on standard error naming it.
bool ParseBenchOptions(int argc, char** argv, BenchOptions& options);

void PrintUsage(std::FILE* out);

const char* OpModeName(OpMode op);

}  // namespace regbench
