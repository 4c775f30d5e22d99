// regbench: a load generator for the registration service.
//
// It reports a set of server names as OPEN, then keeps a fixed number of
// lookups or reports in flight on each connection for a while, checks every
// reply and prints the rate, the latency percentiles and the errors seen.
// Run it against a deployment to see what it sustains; see --help.
#include <cstdio>

#include "bench_options.h"
#include "bench_report.h"
#include "bench_run.h"
#include "client_socket.h"
#include "error_lines.h"
#include "preload.h"
#include "request_table.h"
#include "standard_options.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitWrongOrMissingReplies = 1;
constexpr int kExitCannotReachService = 2;
constexpr int kExitBadCommandLine = 64;
// Descriptors beyond the connections: standard streams, epoll sets, preload.
constexpr int kSpareDescriptors = 64;

}  // namespace

int main(int argc, char** argv) {
  regbench::BenchOptions options;
  if (!regbench::ParseBenchOptions(argc, argv, options)) return kExitBadCommandLine;
  if (options.help) {
    regbench::PrintUsage(stdout);
    return kExitClean;
  }
  if (options.version) {
    tool_options::PrintVersion("regbench");
    return kExitClean;
  }
  regbench::RaiseDescriptorLimit(options.conns + options.threads + kSpareDescriptors);

  regbench::ServerAddress address;
  if (!regbench::ResolveServer(options.host, options.port, address)) return kExitCannotReachService;
  const regbench::RequestTable table(options.prefix, options.keys);
  if (!regbench::PreloadReports(address, table)) return kExitCannotReachService;

  regbench::BenchResult result;
  if (!regbench::RunBenchmark(options, address, table, result)) return kExitCannotReachService;
  regbench::PrintSummary(options, result);
  if (result.replies == 0) regbench::PrintSetupError("no correct reply arrived within the window");
  return result.errors() == 0 && result.replies > 0 ? kExitClean : kExitWrongOrMissingReplies;
}
