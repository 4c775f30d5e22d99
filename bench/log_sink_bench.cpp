// Throughput of the log sink's producer path with the writer thread draining
// to real files, and of the writer alone (one open, append and close per
// line). Files go to a fresh directory under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log/file_log_sink.h"
#include "log/files_manage.h"

namespace {

constexpr const char* kLine =
    "INFO, (CRegister::on_accept) addr:127.0.0.1:50432 accept register.cpp:118";
constexpr int kLinesPerDrain = 1000;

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
