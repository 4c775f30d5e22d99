// What a stored record costs: resident bytes per record once 100,000 or
// 1,000,000 records have been reported, and again once lookups have built
// their prebuilt answers; and lookups per second among 1,000 records
// against among 1,000,000, to show what the registry's size costs a lookup.
// The controller runs over an engine that only counts what it is handed;
// every request enters through the engine's read callback, as it does in
// the service. Names are a cluster's (`zone-17-game-00423`, 18
// characters), addresses 10 characters, the state OPEN.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_registry.h"
#include "register.h"
#include "register_test_access.h"
#include "s2s.pb.h"
#include "s2s_frame.h"

namespace {

constexpr int kFramesPerChunk = 64;

std::string NameOf(int index) {
  char name[32];
  std::snprintf(name, sizeof(name), "zone-%02d-game-%05d", index / 100000 % 100, index % 100000);
  return name;
}

std::string ReportFrameOf(int index) {
  s2s::SetStateRequest report;
  report.set_val("{\"server\":\"" + NameOf(index) +
                 "\",\"addr\":\"10.0.17.23\",\"port\":7001,\"state\":\"OPEN\",\"time\":1}");
  return s2s::EncodeFrame(s2s::kSetStateRequest, report.SerializeAsString());
}

std::string LookupFrameOf(int index) {
  s2s::GetStateRequest lookup;
  lookup.set_name(NameOf(index));
  return s2s::EncodeFrame(s2s::kGetStateRequest, lookup.SerializeAsString());
}

// Resident bytes of this process.
int64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

class Registry : public CBenchRegistry {
 public:
  Registry() { Start("192.168.10.77"); }
  // The frames of records 0 .. count - 1, each once.
  void FeedAll(int count, std::string (*frame_of)(int)) { FeedFrames(count, frame_of); }
};

// Reports `records` records, then looks each one up once; the resident
// growth of each step over the records.
void BM_BytesPerRecord(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  double after_reports = 0;
  double after_lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = ResidentBytes();
    auto registry = std::make_unique<Registry>();
    state.ResumeTiming();
    registry->FeedAll(records, &ReportFrameOf);
    const int64_t reported = ResidentBytes();
    registry->FeedAll(records, &LookupFrameOf);
    const int64_t looked_up = ResidentBytes();
    after_reports = static_cast<double>(reported - before) / records;
    after_lookups = static_cast<double>(looked_up - before) / records;
    state.PauseTiming();
    registry.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_after_reports"] = after_reports;
  state.counters["bytes_after_lookups"] = after_lookups;
}
BENCHMARK(BM_BytesPerRecord)
    ->ArgName("records")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Feeds every chunk once, outside the measure, then one chunk per
// iteration in turn, counting the replies as the items processed.
void FeedInTurn(benchmark::State& state, Registry* registry,
                const std::vector<std::string>& chunks) {
  for (const std::string& each : chunks) registry->Feed(each);
  const int64_t sends_before = registry->engine->sends;
  size_t next = 0;
  for (auto _ : state) {
    registry->Feed(chunks[next]);
    if (++next == chunks.size()) next = 0;
  }
  state.SetItemsProcessed(registry->engine->sends - sends_before);
}

// Lookups of random records, answered "found" from prebuilt answers, in
// reads of 64 frames.
void BM_LookupAmong(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Registry registry;
  registry.FeedAll(records, &ReportFrameOf);
  // As many lookups as the largest run makes, so both runs walk the same
  // amount of request bytes.
  constexpr int kLookups = 1000000;
  const std::vector<std::string> chunks =
      ShuffledChunks(records, kLookups, kFramesPerChunk, 42, &LookupFrameOf);
  FeedInTurn(state, &registry, chunks);  // the first pass builds the answers
}
BENCHMARK(BM_LookupAmong)->ArgName("records")->Arg(1000)->Arg(1000000)->MinTime(2.0);

// Reports renewing random records among 100,000, in reads of 64 frames.
void BM_ReportAmong(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Registry registry;
  const std::vector<std::string> chunks =
      ShuffledChunks(records, records, kFramesPerChunk, 7, &ReportFrameOf);
  FeedInTurn(state, &registry, chunks);
}
BENCHMARK(BM_ReportAmong)->ArgName("records")->Arg(100000)->MinTime(2.0);

// Size churn: in turn for names of 1, 129, 257 ... 3969 bytes, reports
// kChurnRecords records of that length, then deletes them all as an
// operator would. The resident growth at the end, with no record left,
// against the most the records ever needed at once (one phase's).
constexpr int kChurnRecords = 10000;
constexpr int kChurnLengthStep = 128;
constexpr int kChurnLongestName = 4096;

std::string ChurnNameOf(int length, int index) {
  std::string name = std::to_string(index) + "-";
  name.resize(static_cast<size_t>(std::max<int>(length, static_cast<int>(name.size()))), 'n');
  return name;
}

void BM_SizeChurn(benchmark::State& state) {
  double held_after = 0;
  double peak_growth = 0;
  double largest_live = 0;
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    auto registry = std::make_unique<Registry>();
    int64_t peak = 0;
    for (int length = 1; length <= kChurnLongestName; length += kChurnLengthStep) {
      registry->FeedFrames(kChurnRecords, [length](int index) {
        s2s::SetStateRequest report;
        report.set_val("{\"server\":\"" + ChurnNameOf(length, index) +
                       "\",\"addr\":\"10.0.17.23\",\"port\":7001,\"state\":\"idle\"}");
        return s2s::EncodeFrame(s2s::kSetStateRequest, report.SerializeAsString());
      });
      largest_live =
          std::max(largest_live,
                   static_cast<double>(registry->controller.registry().records().record_bytes()));
      peak = std::max(peak, ResidentBytes() - before);
      RegisteredServer removed;
      for (int index = 0; index < kChurnRecords; ++index)
        CRegisterTestAccess::registry(registry->controller)
            .Erase(ChurnNameOf(length, index), "bench", &removed);
    }
    held_after = static_cast<double>(ResidentBytes() - before);
    peak_growth = static_cast<double>(peak);
    state.PauseTiming();
    registry.reset();
    state.ResumeTiming();
  }
  state.counters["largest_live_mib"] = largest_live / 1048576;
  state.counters["peak_growth_mib"] = peak_growth / 1048576;
  state.counters["held_after_mib"] = held_after / 1048576;
}
BENCHMARK(BM_SizeChurn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
