#include "bench_run.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_report.h"
#include "bench_worker.h"
#include "run_plan.h"
#include "server_cpu.h"

namespace regbench {
namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;
// Time left after the window for the replies still in flight: far above the
// answer time of a loop that sleeps between passes.
constexpr uint64_t kDrainNanos = 2 * kNanosPerSecond;
// Shorter runs print only their summary.
constexpr double kProgressMinSeconds = 3.0;
// How often an idle run looks whether every connection has had its answer.
constexpr uint64_t kIdleCheckNanos = 10 * 1000 * 1000;

void SleepUntil(uint64_t monotonic_ns) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(monotonic_ns / kNanosPerSecond);
  until.tv_nsec = static_cast<long>(monotonic_ns % kNanosPerSecond);
  // An absolute deadline survives interruptions unchanged.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool ConnectAll(const BenchOptions& options, const ServerAddress& address,
                std::vector<std::unique_ptr<BenchWorker>>& workers) {
  for (auto& worker : workers) {
    if (!worker->Init()) return false;
  }
  for (int number = 0; number < options.conns; ++number) {
    const int fd = ConnectToServer(address, true);
    if (fd < 0) return false;
    if (!workers[number % workers.size()]->Adopt(fd, number)) return false;
  }
  return true;
}

uint64_t SumPublished(const std::vector<std::unique_ptr<BenchWorker>>& workers, bool errors) {
  uint64_t sum = 0;
  for (const auto& worker : workers)
    sum += errors ? worker->PublishedErrors() : worker->PublishedReplies();
  return sum;
}

// Until the end of the window: says when every connection has had its one
// lookup answered correctly, the moment from which they all sit idle.
void WatchIdle(const BenchOptions& options, const RunPlan& plan,
               const std::vector<std::unique_ptr<BenchWorker>>& workers) {
  for (uint64_t now = MonotonicNanos(); now < plan.end_ns; now = MonotonicNanos()) {
    if (SumPublished(workers, false) >= static_cast<uint64_t>(options.conns)) {
      std::fprintf(stderr, "regbench: %d connections idle\n", options.conns);
      break;
    }
    SleepUntil(now + kIdleCheckNanos < plan.end_ns ? now + kIdleCheckNanos : plan.end_ns);
  }
  SleepUntil(plan.end_ns);
}

// Sleeps through the window, printing each second's rate when the run is long.
void WatchWindow(const BenchOptions& options, const RunPlan& plan,
                 const std::vector<std::unique_ptr<BenchWorker>>& workers) {
  if (options.op == OpMode::kIdle) {
    WatchIdle(options, plan, workers);
    return;
  }
  if (options.duration_seconds < kProgressMinSeconds) {
    SleepUntil(plan.end_ns);
    return;
  }
  uint64_t previous_replies = 0;
  for (int second = 1; plan.start_ns + second * kNanosPerSecond < plan.end_ns; ++second) {
    SleepUntil(plan.start_ns + second * kNanosPerSecond);
    const uint64_t replies = SumPublished(workers, false);
    PrintProgress(second, static_cast<double>(replies - previous_replies),
                  SumPublished(workers, true));
    previous_replies = replies;
  }
  SleepUntil(plan.end_ns);
}

void Gather(const RunPlan& plan, const std::vector<std::unique_ptr<BenchWorker>>& workers,
            BenchResult& result) {
  LatencyHistogram& latency = result.latency;
  for (const auto& worker : workers) {
    const WorkerStats& stats = worker->stats();
    latency.Merge(stats.latency);
    result.replies += stats.replies;
    result.wrong_replies += stats.wrong_replies;
    result.failed_connections += stats.failed_connections;
    result.lost += stats.lost;
  }
  result.window_seconds = static_cast<double>(plan.end_ns - plan.start_ns) / kNanosPerSecond;
  result.p50_us = latency.PercentileMicros(0.50);
  result.p99_us = latency.PercentileMicros(0.99);
  result.p999_us = latency.PercentileMicros(0.999);
}

}  // namespace

bool RunBenchmark(const BenchOptions& options, const ServerAddress& address,
                  const RequestTable& table, BenchResult& result) {
  RunPlan plan;
  plan.table = &table;
  plan.op = options.op;
  plan.check = options.check;
  plan.pipeline = options.pipeline;

  std::vector<std::unique_ptr<BenchWorker>> workers;
  for (int i = 0; i < options.threads; ++i) workers.push_back(std::make_unique<BenchWorker>(plan));
  if (!ConnectAll(options, address, workers)) return false;

  // The workers read the plan's times only once they run.
  plan.start_ns = MonotonicNanos();
  plan.end_ns = plan.start_ns + static_cast<uint64_t>(options.duration_seconds * kNanosPerSecond);
  plan.drain_end_ns = plan.end_ns + kDrainNanos;
  double cpu_at_start = 0;
  double cpu_at_end = 0;
  const bool measure_cpu = options.server_pid > 0;
  if (measure_cpu && !ReadProcessCpuSeconds(options.server_pid, cpu_at_start)) return false;
  for (auto& worker : workers) worker->Start();
  WatchWindow(options, plan, workers);
  const bool cpu_read = !measure_cpu || ReadProcessCpuSeconds(options.server_pid, cpu_at_end);
  for (auto& worker : workers) worker->Join();
  if (!cpu_read) return false;
  Gather(plan, workers, result);
  if (measure_cpu) result.server_cpu_seconds = cpu_at_end - cpu_at_start;
  return true;
}

}  // namespace regbench
