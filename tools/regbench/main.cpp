// regbench: a load generator for the registration service.
//
// It reports a set of server names as OPEN, then keeps a fixed number of
// lookups or reports in flight on each connection for a while, checks every
// reply and prints the rate, the latency percentiles and the errors seen.
// Run it against a deployment to see what it sustains; see --help.
#include <cerrno>
#include <cstdio>
#include <memory>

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
// As regctl and the service: a command line that is not understood is an
// error like any other.
constexpr int kExitBadCommandLine = 2;
// Descriptors beyond the connections: standard streams, epoll sets, preload.
constexpr int kSpareDescriptors = 64;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

  // Opened before the run, so that a path that cannot be written costs no run.
  File histogram;
  if (!options.histogram_path.empty()) {
    histogram.reset(std::fopen(options.histogram_path.c_str(), "w"));
    if (histogram == nullptr) {
      regbench::PrintSetupError("cannot write %s: %s", options.histogram_path.c_str(),
                                regbench::ErrorText(errno));
      return kExitCannotReachService;
    }
  }

  regbench::ServerAddress address;
  if (!regbench::ResolveServer(options.host, options.port, address)) return kExitCannotReachService;
  const regbench::RequestTable table(options.names, options.prefix, options.keys, options.protocol);
  if (!regbench::Preload(address, table, options.preload, options.check))
    return kExitCannotReachService;

  regbench::BenchResult result;
  if (!regbench::RunBenchmark(options, address, table, result)) return kExitCannotReachService;
  if (options.json) {
    regbench::PrintJsonSummary(options, result);
  } else {
    regbench::PrintSummary(options, result);
  }
  if (histogram != nullptr &&
      !regbench::WriteHistogram(result, histogram.get(), options.histogram_path.c_str()))
    return kExitCannotReachService;
  if (result.replies == 0) regbench::PrintSetupError("no correct reply arrived within the window");
  return result.errors() == 0 && result.replies > 0 ? kExitClean : kExitWrongOrMissingReplies;
}
