// Throughput of the log sink's producer path with the writer thread draining
// to real files, the calling thread's cost of a whole LOG_INFO line from the
// log site into the queue, and the writer alone (one open, append and close
// per line). Files go to a fresh directory under the system's temporary
// folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"

namespace {

constexpr const char* kLine =
    "INFO, (CRegister::on_accept) addr:127.0.0.1:50432 accept register.cpp:118";
constexpr int kLinesPerDrain = 1000;
// One sweep of the registry's expiry: one line per expired record.
constexpr int kLinesPerSweep = 10000;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "log-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/log");
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

FileWriterSetup SetupIn(const BenchDir& dir) {
  FileWriterSetup setup;
  setup.root_dir = dir.path();
  return setup;
}

// One writer with its thread for the whole run; it is destroyed at exit after
// writing its backlog, before its directory goes.
struct DrainingWriter {
  DrainingWriter() : writer(SetupIn(dir)) {
    writer.SetName("bench");
    writer.StartWriterThread();
  }
  BenchDir dir;
  CFilesManage writer;
};

benchmark::Counter RatePerSecond(int64_t count) {
  return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

CFilesManage* SharedWriter() {
  static DrainingWriter draining;
  return &draining.writer;
}

// Lines offered by each producer thread. "queued" and "dropped" split them:
// when the producers outrun the writer, the queue reaches its cap and the
// rest are dropped until the next swap.
void BM_ProducerLines(benchmark::State& state) {
  CFilesManage* writer = SharedWriter();
  int64_t queued = 0;
  int64_t dropped = 0;
  for (auto _ : state) {
    if (QueueLogLine(writer, kLine))
      ++queued;
    else
      ++dropped;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queued"] = RatePerSecond(queued);
  state.counters["dropped"] = RatePerSecond(dropped);
}
BENCHMARK(BM_ProducerLines)->Threads(1)->Threads(4)->UseRealTime();

CFilesManage* SweepWriter(bool draining) {
  static CFilesManage idle;
  return draining ? SharedWriter() : &idle;
}

void QueueOnDrainingWriter(void* /*owner*/, const char* text) {
  QueueLogLine(SweepWriter(true), text);
}

void QueueOnIdleWriter(void* /*owner*/, const char* text) {
  QueueLogLine(SweepWriter(false), text);
}

// The calling thread's cost of one typical LOG_INFO line: the front end
// builds it, the sink stamps it and queues it. Each iteration is one sweep
// of kLinesPerSweep lines, as an expiry sweep logs them; "per_line" is the
// time of one line. With argument 1 the writer thread drains to its file
// meanwhile and catches up after each sweep, outside the timing; with 0 no
// thread runs and the queue is emptied between sweeps. Either way every line
// is queued and none is dropped.
void BM_LogInfoSweep(benchmark::State& state) {
  const bool draining = state.range(0) != 0;
  CFilesManage* writer = SweepWriter(draining);
  const LogCallback previous = g_log_callback;
  g_log_callback = draining ? QueueOnDrainingWriter : QueueOnIdleWriter;
  const uint64_t dropped_before = writer->queue()->Dropped();
  int age = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerSweep; ++i)
      LOG_INFO("CRegister::ExpireRecord", "server expired, name:%s age:%d", "zone-17-game-00423",
               31 + (age++ & 7));
    state.PauseTiming();
    if (draining) {
      while (writer->queue()->Count() != 0) platform::SleepMilliseconds(1);
    } else {
      writer->queue()->Swap();
    }
    state.ResumeTiming();
  }
  g_log_callback = previous;
  state.SetItemsProcessed(state.iterations() * kLinesPerSweep);
  state.counters["per_line"] = benchmark::Counter(
      kLinesPerSweep, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(writer->queue()->Dropped() - dropped_before));
}
BENCHMARK(BM_LogInfoSweep)->ArgName("draining")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The writer's own pace: kLinesPerDrain queued lines performed on this
// thread, each with its own open, append and close.
void BM_WriterLines(benchmark::State& state) {
  BenchDir dir;
  CFilesManage writer(SetupIn(dir));
  writer.SetName("bench");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLinesPerDrain; ++i) QueueLogLine(&writer, kLine);
    state.ResumeTiming();
    writer.ProcessRecords(writer.queue()->Swap());
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerDrain);
}
BENCHMARK(BM_WriterLines)->Unit(benchmark::kMillisecond);

}  // namespace
