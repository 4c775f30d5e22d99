#include "bench_report.h"

#include <cinttypes>
#include <cstdio>

namespace regbench {

void PrintProgress(int second, double ops_per_second, uint64_t errors) {
  std::fprintf(stderr, "regbench: %4ds %12.0f ops/s  errors %" PRIu64 "\n", second, ops_per_second,
               errors);
}

void PrintSummary(const BenchOptions& options, const BenchResult& result) {
  const double ops_per_second =
      result.window_seconds > 0 ? static_cast<double>(result.replies) / result.window_seconds : 0;
  std::printf("target: %s:%d\n", options.host.c_str(), options.port);
  std::printf("workload: %s, %d conns x pipeline %d, %d threads, %d keys\n", OpModeName(options.op),
              options.conns, options.pipeline, options.threads, options.keys);
  std::printf("window_s: %.2f\n", result.window_seconds);
  std::printf("replies: %" PRIu64 "\n", result.replies);
  std::printf("ops_per_s: %.0f\n", ops_per_second);
  std::printf("latency_us: p50 %.1f p99 %.1f p999 %.1f\n", result.p50_us, result.p99_us,
              result.p999_us);
  std::printf("errors: %" PRIu64 "\n", result.errors());
  if (result.errors() > 0) {
    std::printf("error_detail: wrong replies %" PRIu64 ", failed connections %" PRIu64
                ", unanswered requests %" PRIu64 "\n",
                result.wrong_replies, result.failed_connections, result.lost);
  }
  std::fflush(stdout);
}

}  // namespace regbench
