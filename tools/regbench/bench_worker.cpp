/*
 * Drives a set of connections from one thread: wait on epoll, pass each event to its connection,
 * publish the counters, until the plan's times say stop. Init must precede Adopt, which hands the
 * epoll descriptor to each connection, and adopting ends before Start.
 */
#include "bench_worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "error_lines.h"

namespace regbench {
namespace {

constexpr int kMaxEventsPerWait = 256;
// Bounds how late the thread notices the end of the window when nothing
// arrives (a stalled service).
constexpr int kWaitMillis = 5;

}  // namespace

BenchWorker::BenchWorker(const RunPlan& plan) : plan_(plan) {}

// The thread uses both the connections and the epoll set, so it must end before either goes.
BenchWorker::~BenchWorker() {
  Join();
  connections_.clear();
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool BenchWorker::Init() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ >= 0) return true;
  PrintSetupError("cannot make an epoll set: %s", ErrorText(errno));
  return false;
}

bool BenchWorker::Adopt(int fd, int number) {
  connections_.push_back(std::make_unique<BenchConnection>(fd, number, epoll_fd_, plan_, stats_));
  return connections_.back()->Register();
}

void BenchWorker::Start() { thread_ = std::thread(&BenchWorker::Run, this); }

void BenchWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

// Before end_ns the answer is no; from drain_end_ns it is yes, whatever is still unanswered. In
// between, one open connection with a request in flight keeps the loop going.
bool BenchWorker::Finished(uint64_t now_ns) const {
  if (now_ns < plan_.end_ns) return false;
  if (now_ns >= plan_.drain_end_ns) return true;
  for (const auto& connection : connections_) {
    if (connection->open() && connection->in_flight() > 0) return false;
  }
  return true;
}

void BenchWorker::Publish() {
  published_replies_.store(stats_.replies, std::memory_order_relaxed);
  published_errors_.store(stats_.errors(), std::memory_order_relaxed);
}

void BenchWorker::Run() {
  const uint64_t started_ns = MonotonicNanos();
  for (auto& connection : connections_) connection->Start(started_ns);
  epoll_event events[kMaxEventsPerWait];
  while (!Finished(MonotonicNanos())) {
    const int ready = epoll_wait(epoll_fd_, events, kMaxEventsPerWait, kWaitMillis);
    // An interrupted wait leaves ready at -1, so the event loop below is skipped and the end time
    // is checked again.
    if (ready < 0 && errno != EINTR) {
      PrintSetupError("epoll_wait failed: %s", ErrorText(errno));
      break;
    }
    // One clock reading per batch: the replies of one batch arrived together.
    const uint64_t now_ns = MonotonicNanos();
    for (int i = 0; i < ready; ++i) {
      static_cast<BenchConnection*>(events[i].data.ptr)->OnEvents(events[i].events, now_ns);
    }
    Publish();
  }
  // Reached after a failed wait too; the second Publish follows so that the counters match the
  // final statistics.
  for (auto& connection : connections_) connection->Abandon();
  Publish();
}

}  // namespace regbench
