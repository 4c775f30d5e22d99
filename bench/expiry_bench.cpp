// What expiry costs a registry of 1,000,000 records: lookups and reports
// per second with and without `expire` (and their ratio, the figure to
// judge), the time of one sweep that removes 10,000 expired records, and
// what the loop goes through when all 1,000,000 expire at once (its
// longest pause, the time until all are gone, the expiry lines the log
// queue lost). Also what a /metrics answer costs the loop at a million.
// The controller runs over an engine that only counts what it is handed;
// every request enters through the engine's read callback, as it does in
// the service, so the clock is read as often as it would be there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "admin_metrics.h"
#include "bench_registry.h"
#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "platform/platform.h"
#include "register.h"
#include "register_test_access.h"
#include "s2s.pb.h"
#include "s2s_frame.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kSweptRecords = 10000;
constexpr int kBatches = kRecords / kSweptRecords;
constexpr int kFramesPerChunk = 64;
constexpr int32_t kLongExpireSeconds = 86400;  // nothing expires while measured

// 18 characters, the length the registry's memory is sized for.
std::string NameOf(int index) {
  char name[32];
  std::snprintf(name, sizeof(name), "server-%011d", index);
  return name;
}

std::string ReportFrameOf(int index) {
  s2s::SetStateRequest report;
  report.set_val("{\"server\":\"" + NameOf(index) +
                 "\",\"addr\":\"10.0.0.7\",\"port\":7001,\"state\":\"OPEN\",\"time\":1}");
  return s2s::EncodeFrame(s2s::kSetStateRequest, report.SerializeAsString());
}

std::string LookupFrameOf(int index) {
  s2s::GetStateRequest lookup;
  lookup.set_name(NameOf(index));
  return s2s::EncodeFrame(s2s::kGetStateRequest, lookup.SerializeAsString());
}

// The clock of the sweep benchmark, moved by hand.
int64_t g_now_ms = 0;
int64_t ManualClock() { return g_now_ms; }

class Registry : public CBenchRegistry {
 public:
  // `expire_seconds` 0: no expiry. `manual_clock`: the controller reads
  // g_now_ms instead of the steady clock.
  Registry(int32_t expire_seconds, bool manual_clock) {
    CRegisterTestAccess::configuration(controller).expire_seconds = expire_seconds;
    if (manual_clock) CRegisterTestAccess::set_clock(controller, &ManualClock);
    Start("127.0.0.1");
  }
  // Reports the records `indexes` name, in that order.
  void Report(const int* indexes, int count) {
    FeedFrames(count, [indexes](int i) { return ReportFrameOf(indexes[i]); });
  }
};

// A registry of a million records without `expire` and one with it, each
// built once (it takes seconds) and kept for every run that measures the
// two side by side.
std::unique_ptr<Registry> g_registries[2];

Registry& MillionRecords(bool expiring) {
  std::unique_ptr<Registry>& registry = g_registries[expiring ? 1 : 0];
  if (registry == nullptr) {
    registry = std::make_unique<Registry>(expiring ? kLongExpireSeconds : 0, false);
    std::vector<int> order(kRecords);
    for (int i = 0; i < kRecords; ++i) order[i] = i;
    registry->Report(order.data(), kRecords);
  }
  return *registry;
}

// The same requests to the registry without `expire` and to the one with
// it, a chunk to each in turn (which one goes first alternates), each side
// timed on its own: both rates come from the same seconds of the machine,
// so its drift cancels out of their ratio.
void DriveBoth(benchmark::State& state, std::string (*frame_of)(int)) {
  using Clock = std::chrono::steady_clock;
  Registry* sides[2] = {&MillionRecords(false), &MillionRecords(true)};
  const std::vector<std::string> chunks =
      ShuffledChunks(kRecords, kRecords, static_cast<int>(state.range(0)), 42, frame_of);
  for (Registry* side : sides)
    for (const std::string& chunk : chunks) side->Feed(chunk);  // answers prebuilt, caches warm
  const int64_t sends_before[2] = {sides[0]->engine->sends, sides[1]->engine->sends};
  double seconds[2] = {0, 0};
  size_t next = 0;
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = first ^ turn;
      const Clock::time_point start = Clock::now();
      sides[side]->Feed(chunks[next]);
      seconds[side] += std::chrono::duration<double>(Clock::now() - start).count();
    }
    first ^= 1;
    if (++next == chunks.size()) next = 0;
  }
  double rates[2];
  for (int side = 0; side < 2; ++side)
    rates[side] =
        seconds[side] > 0
            ? static_cast<double>(sides[side]->engine->sends - sends_before[side]) / seconds[side]
            : 0.0;
  state.counters["without_expire_per_s"] = rates[0];
  state.counters["with_expire_per_s"] = rates[1];
  state.counters["ratio"] = rates[0] > 0 ? rates[1] / rates[0] : 0.0;
}

// Lookups of random records among a million, answered "found".
void BM_LookupAmongAMillion(benchmark::State& state) { DriveBoth(state, &LookupFrameOf); }
BENCHMARK(BM_LookupAmongAMillion)->ArgName("per_read")->Arg(1)->Arg(kFramesPerChunk)->MinTime(2.0);

// Reports renewing random records among a million: with `expire` each one
// also moves its record to the newest end of the order.
void BM_ReportAmongAMillion(benchmark::State& state) { DriveBoth(state, &ReportFrameOf); }
BENCHMARK(BM_ReportAmongAMillion)->ArgName("per_read")->Arg(kFramesPerChunk)->MinTime(2.0);

// A sink that formats every line and keeps none: the cost of the expiry
// lines themselves, without the writer's queue.
void DiscardLine(void*, const char*) {}

// One sweep removing the oldest 10,000 of a million records, with expire=1
// on the manual clock. The million are reported in batches of 10,000, 10 ms
// apart: sweep i runs at 1000 + 10 i ms, when exactly batch i is past its
// time; outside the measured time batch i is reported again, as the newest,
// so every sweep finds the registry at a million.
//
// `scattered` 0: a batch is 10,000 records created one after the other, so
// they lie side by side in memory. 1: every record is created in name
// order first, then the batches renew them in a random order, so a batch's
// records lie anywhere among the million, as when servers that reported at
// their own pace fall silent together.
void BM_SweepTenThousandOfAMillion(benchmark::State& state) {
  for (std::unique_ptr<Registry>& kept : g_registries) kept.reset();
  g_now_ms = 0;
  std::vector<int> order(kRecords);
  for (int i = 0; i < kRecords; ++i) order[i] = i;
  Registry registry(1, true);
  if (state.range(1) != 0) {
    registry.Report(order.data(), kRecords);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
  }
  for (int batch = 0; batch < kBatches; ++batch) {
    g_now_ms = 10 * batch;
    registry.Report(&order[batch * kSweptRecords], kSweptRecords);
  }
  if (state.range(0) != 0) g_log_callback = &DiscardLine;
  int64_t sweep = 0;
  int64_t removed = 0;
  for (auto _ : state) {
    const int batch = static_cast<int>(sweep % kBatches);
    g_now_ms = 1000 + 10 * sweep;
    const size_t before = registry.controller.registry().records().size();
    registry.controller.SweepExpired();
    state.PauseTiming();
    removed += static_cast<int64_t>(before - registry.controller.registry().records().size());
    registry.Report(&order[batch * kSweptRecords], kSweptRecords);
    ++sweep;
    state.ResumeTiming();
  }
  g_log_callback = nullptr;
  state.counters["removed_per_sweep"] =
      sweep > 0 ? static_cast<double>(removed) / static_cast<double>(sweep) : 0.0;
}
BENCHMARK(BM_SweepTenThousandOfAMillion)
    ->ArgNames({"log_lines", "scattered"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// A million records reported together, then all past their time at once:
// the first sweep comes from the engine's timer and the loop's passes (in
// the event loop) go on with whatever it left, until the registry is
// empty, as in the service. Every expiry line goes through the service's
// own sink into the process's log writer, whose thread writes them under
// ./log of the working directory (run it in a scratch directory), so the
// queue fills as fast as it does there. Figures: the longest single call,
// the loop's longest pause (a lookup arriving then waits that long), of
// all runs and of the runs after the first (the first mass expiry of a
// process also grows the log queue's buffer to its full size, copying it
// under the queue's lock); the time until the last record is gone; the
// calls; the lines the queue dropped.
void BM_MassExpiryOfAMillion(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (std::unique_ptr<Registry>& kept : g_registries) kept.reset();
  CFilesManage* writer = CFilesManage::GetInstance();
  platform::MakeDirectory("./log");
  writer->SetName("expiry_bench");
  writer->StartWriterThread();
  std::vector<int> order(kRecords);
  for (int i = 0; i < kRecords; ++i) order[i] = i;
  double longest_ms = 0;
  double longest_later_ms = 0;  // in the runs after the first
  double drain_ms = 0;
  double calls = 0;
  double dropped = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_now_ms = 0;
    auto registry = std::make_unique<Registry>(1, true);
    CRegisterTestAccess::configuration(registry->controller).loop = LoopMode::kEvent;
    registry->Report(order.data(), kRecords);
    // The writer's queue empty, as it is before a quiet registry's sweep.
    while (writer->queue()->WriteUsed() != 0 || writer->queue()->Count() != 0)
      platform::SleepMilliseconds(1);
    const uint64_t dropped_before = writer->queue()->Dropped();
    g_log_owner = nullptr;
    g_log_callback = FileLogSink;
    g_now_ms = 1000;
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    bool first = true;
    while (!registry->controller.registry().records().empty()) {
      const Clock::time_point call = Clock::now();
      if (first)
        registry->controller.SweepExpired();
      else
        registry->controller.RunLoopPass();
      first = false;
      const double call_ms = std::chrono::duration<double, std::milli>(Clock::now() - call).count();
      longest_ms = std::max(longest_ms, call_ms);
      if (runs > 0) longest_later_ms = std::max(longest_later_ms, call_ms);
      ++calls;
    }
    drain_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    g_log_callback = nullptr;
    dropped += static_cast<double>(writer->queue()->Dropped() - dropped_before);
    ++runs;
    registry.reset();
    state.ResumeTiming();
  }
  state.counters["longest_call_ms"] = longest_ms;
  state.counters["longest_later_call_ms"] = longest_later_ms;
  state.counters["until_empty_ms"] = runs > 0 ? drain_ms / runs : 0.0;
  state.counters["calls"] = runs > 0 ? calls / runs : 0.0;
  state.counters["lines_dropped"] = runs > 0 ? dropped / runs : 0.0;
}
BENCHMARK(BM_MassExpiryOfAMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a GET /metrics costs the loop at a million records, less the HTTP:
// the figures collected and written as the text format.
void BM_MetricsTextAmongAMillion(benchmark::State& state) {
  Registry& registry = MillionRecords(false);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = WriteMetricsText(registry.controller.CollectMetrics());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsTextAmongAMillion)->Unit(benchmark::kMicrosecond);

}  // namespace
