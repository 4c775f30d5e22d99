// The command line of regbench: what to load, how hard and for how long.
#pragma once

#include <cstdio>
#include <string>

namespace regbench {

// get: lookups only; set: state reports only; mix: one report in ten;
// idle: one lookup on each connection, which then stays silent until the end
// of the run (what an idle peer costs the server).
enum class OpMode { kGet, kSet, kMix, kIdle };

// full: a lookup's answer must be byte for byte what the service writes for
// the preloaded report; result: it must only say "result":1 (for test
// servers that answer every lookup with one fixed reply).
enum class CheckMode { kFull, kResult };

// frame: the service's frames; resp: Redis's protocol, GET and SET standing
// for lookups and reports, so that one client measures both servers alike.
enum class Protocol { kFrame, kResp };

// plain: PREFIX<k> at 127.0.0.1; cluster: names as a cluster gives its game
// servers, zone-ZZ-game-GGGGG at 10.0.ZZ.1G (18 and 10 characters).
enum class NameScheme { kPlain, kCluster };

// What comes before the run: report every name (report), look every name up
// once so that the service holds every answer ready (lookup: names an
// earlier run reported), or nothing (none).
enum class PreloadMode { kReport, kLookup, kNone };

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
  Protocol protocol = Protocol::kFrame;
  NameScheme names = NameScheme::kPlain;
  PreloadMode preload = PreloadMode::kReport;
  bool json = false;           // the summary as one JSON object
  std::string histogram_path;  // empty: no latency table written
  int server_pid = 0;          // 0: the server's CPU time is not measured
  bool help = false;
  bool version = false;
};

constexpr int kDefaultMaxThreads = 4;

// Fills `options` from the command line, then settles `threads` (never more
// than `conns`). False on an unknown option, a missing value or a value out
// of range, after one line on standard error naming it
// ("regbench: unknown option --foo (see --help)").
bool ParseBenchOptions(int argc, char** argv, BenchOptions& options);

void PrintUsage(std::FILE* out);

const char* OpModeName(OpMode op);
const char* ProtocolName(Protocol protocol);

}  // namespace regbench
