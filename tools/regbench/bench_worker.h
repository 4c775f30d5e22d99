// BenchWorker: one client thread with its own epoll set and its share of the
// connections.
//
// The main thread creates it, hands it connected sockets with Adopt, calls
// Start, and later Join. While the thread runs, the main thread may read
// only the published counters (for the progress line); the statistics are
// its to read after Join.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench_connection.h"
#include "run_plan.h"

namespace regbench {

class BenchWorker {
 public:
  explicit BenchWorker(const RunPlan& plan);
  ~BenchWorker();  // joins the thread if it still runs
  BenchWorker(const BenchWorker&) = delete;
  BenchWorker& operator=(const BenchWorker&) = delete;

  // Makes the epoll set. False (after an error line) on failure.
  bool Init();

  // Takes ownership of a connected non-blocking socket. False (after an
  // error line) when it cannot be watched; the socket is then closed.
  bool Adopt(int fd, int number);

  void Start();
  void Join();

  // Correct replies and errors so far, as last published by the thread.
  uint64_t PublishedReplies() const { return published_replies_.load(std::memory_order_relaxed); }
  uint64_t PublishedErrors() const { return published_errors_.load(std::memory_order_relaxed); }

  const WorkerStats& stats() const { return stats_; }

 private:
  void Run();
  bool Finished(uint64_t now_ns) const;
  void Publish();

  const RunPlan& plan_;
  int epoll_fd_ = -1;
  WorkerStats stats_;
  std::vector<std::unique_ptr<BenchConnection>> connections_;
  std::thread thread_;
  std::atomic<uint64_t> published_replies_{0};
  std::atomic<uint64_t> published_errors_{0};
};

}  // namespace regbench
