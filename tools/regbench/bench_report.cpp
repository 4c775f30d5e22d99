/*
 * Turns the figures of a run into text: progress lines, a summary as plain lines or as one JSON
 * object, and a latency table. Progress goes to standard error, which keeps it out of the summary
 * on standard output. Both summaries take their rate from the same helper, and only the table's
 * writer reports a failed write.
 */
#include "bench_report.h"

#include <json/json.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "error_lines.h"

namespace regbench {
namespace {

// Figures are rounded to what a measurement on a shared machine can tell;
// the writer then prints them without a tail of binary noise.
constexpr int kJsonDecimalPlaces = 3;

// A window of zero length gives a rate of 0 instead of a division by zero; 1234567 replies in 5
// seconds make 246913.4.
double OpsPerSecond(const BenchResult& result) {
  return result.window_seconds > 0 ? static_cast<double>(result.replies) / result.window_seconds
                                   : 0;
}

// The empty indentation keeps the object on one line. With the decimal type, the precision counts
// digits after the point, not significant digits: 51.23456 comes out as 51.235.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = kJsonDecimalPlaces;
  builder["precisionType"] = "decimal";
  return Json::writeString(builder, value);
}

}  // namespace

void PrintProgress(int second, double ops_per_second, uint64_t errors) {
  std::fprintf(stderr, "regbench: %4ds %12.0f ops/s  errors %" PRIu64 "\n", second, ops_per_second,
               errors);
}

void PrintSummary(const BenchOptions& options, const BenchResult& result) {
  std::printf("target: %s:%d\n", options.host.c_str(), options.port);
  std::printf("workload: %s, %d conns x pipeline %d, %d threads, %d keys\n", OpModeName(options.op),
              options.conns, options.pipeline, options.threads, options.keys);
  std::printf("window_s: %.2f\n", result.window_seconds);
  std::printf("replies: %" PRIu64 "\n", result.replies);
  std::printf("ops_per_s: %.0f\n", OpsPerSecond(result));
  std::printf("latency_us: p50 %.1f p99 %.1f p999 %.1f\n", result.p50_us, result.p99_us,
              result.p999_us);
  // Negative means not measured, while 0 is a real reading, so 0 must pass this test.
  if (result.server_cpu_seconds >= 0)
    std::printf("server_cpu_s: %.2f\n", result.server_cpu_seconds);
  std::printf("errors: %" PRIu64 "\n", result.errors());
  if (result.errors() > 0) {
    std::printf("error_detail: wrong replies %" PRIu64 ", failed connections %" PRIu64
                ", unanswered requests %" PRIu64 "\n",
                result.wrong_replies, result.failed_connections, result.lost);
  }
  std::fflush(stdout);
}

void PrintJsonSummary(const BenchOptions& options, const BenchResult& result) {
  Json::Value summary(Json::objectValue);
  summary["target"] = options.host + ":" + std::to_string(options.port);
  summary["protocol"] = ProtocolName(options.protocol);
  summary["op"] = OpModeName(options.op);
  summary["conns"] = options.conns;
  summary["pipeline"] = options.pipeline;
  summary["threads"] = options.threads;
  summary["keys"] = options.keys;
  summary["window_s"] = result.window_seconds;
  summary["replies"] = Json::UInt64(result.replies);
  summary["ops_per_s"] = Json::UInt64(std::llround(OpsPerSecond(result)));
  summary["p50_us"] = result.p50_us;
  summary["p99_us"] = result.p99_us;
  summary["p999_us"] = result.p999_us;
  if (result.server_cpu_seconds >= 0) summary["server_cpu_s"] = result.server_cpu_seconds;
  summary["errors"] = Json::UInt64(result.errors());
  summary["wrong_replies"] = Json::UInt64(result.wrong_replies);
  summary["failed_connections"] = Json::UInt64(result.failed_connections);
  summary["lost"] = Json::UInt64(result.lost);
  std::printf("%s\n", CompactJson(summary).c_str());
  std::fflush(stdout);
}

// Keeps a running count, so a line's fraction covers its own bucket and those listed before it:
// counts of 3 and 1 out of 4 give 0.750000 and 1.000000. Without buckets only the heading is
// written, and the division by the total is never reached.
bool WriteHistogram(const BenchResult& result, std::FILE* out, const char* path) {
  std::fprintf(out, "# low_us high_us count cumulative_fraction\n");
  const double total = static_cast<double>(result.latency.count());
  uint64_t seen = 0;
  for (const LatencyHistogram::Bucket& bucket : result.latency.NonEmptyBuckets()) {
    seen += bucket.count;
    std::fprintf(out, "%.3f %.3f %" PRIu64 " %.6f\n", bucket.low_us, bucket.high_us, bucket.count,
                 static_cast<double>(seen) / total);
  }
  // The writes above go unchecked because the stream remembers a failure: ferror finds an earlier
  // one, and the flush brings out errors for data still buffered.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    PrintSetupError("cannot write the latency table to %s: %s", path, ErrorText(errno));
    return false;
  }
  return true;
}

}  // namespace regbench
